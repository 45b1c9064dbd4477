// The board's SCADA line driven by off-the-shelf Modbus masters (mbpoll and
// pymodbus) through socat-linked pseudo-terminals, with the simulated SU on
// the device line: what third-party tools accept is the proof of the wire format.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "text.h"
#include "well_pad.h"

namespace {

using Bytes = std::vector<uint8_t>;

using zt::hex;

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The shared well pad with its SCADA line linked by socat to a port for the
// masters, and the board out of its diagnostic mode, as in the field.
class ScadaInterop : public zt::WellPad {
protected:
    ScadaInterop() : WellPad(zt::ScadaLine::Socat) { board_args_ = {}; }

    std::string su_log() const { return zt::read_file(root_.path("su/requests.log")); }
    // Bytes socat has carried from the masters' port to the board's line
    // ("< ... from=F to=T" in its log; T counts from 0).
    long carried_to_board() const {
        long carried = 0;
        std::istringstream log(socat_->err());
        for (std::string line; std::getline(log, line);) {
            const size_t to = line.find(" to=");
            if (line.rfind("< ", 0) == 0 && to != std::string::npos) carried = std::atol(line.c_str() + to + 4) + 1;
        }
        return carried;
    }
    // Bytes on the board's end of the SCADA line that nobody has read yet.
    int waiting_at_board() const {
        int n = -1;
        return ioctl(scada_board_end(), TIOCINQ, &n) == 0 ? n : -1;
    }

    // One pymodbus call on `port` (the SCADA port unless given); its one-line answer.
    std::string pymodbus(int slave, const std::vector<std::string>& op, const std::string& port = "") const {
        std::vector<std::string> args{std::string(ZRN_SOURCE_DIR) + "/tests/interop/scada_master.py",
                                      port.empty() ? scada_port() : port, std::to_string(slave)};
        args.insert(args.end(), op.begin(), op.end());
        zt::Process p("/usr/bin/python3", args, root_.dir(), root_.dir());
        p.wait_exit(15000);
        return trim(p.out());
    }
    // mbpoll (RTU, 19200, no parity, PDU addressing, once); its output. Like
    // any SCADA master it asks again after a time-out: the board drops a
    // request that arrives while it reopens its line after a reply.
    std::string mbpoll(int slave, const std::vector<std::string>& extra) const {
        std::vector<std::string> args{"-m", "rtu", "-a", std::to_string(slave), "-b", "19200", "-P", "none", "-0", "-1",
                                      "-o", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string out;
        for (int attempt = 0; attempt < 3; ++attempt) {
            zt::Process p("/usr/bin/mbpoll", args, root_.dir(), root_.dir());
            p.wait_exit(15000);
            out = p.out() + p.err();
            if (out.find("timed out") == std::string::npos) break;
        }
        return out;
    }
    // Waits until the board serves `expected` for the SCADA read.
    bool serving(int slave, const std::vector<std::string>& op, const std::string& expected) const {
        return zt::eventually([&] { return pymodbus(slave, op) == expected; }, 40000);
    }
};

const std::vector<std::string> kSu = zt::online_su();

// What the simulated SU holds unless written, as the master prints it.
std::string values(uint8_t fn, unsigned first, unsigned count) {
    std::string s;
    for (const uint16_t v : zt::su_values(fn, first, count)) s += (s.empty() ? "" : " ") + std::to_string(v);
    return s;
}

TEST_F(ScadaInterop, ReadsServedFromTheMapAndExceptionsAsToolsReportThem) {
    start(kSu);
    // The last block of the SU's protocol is in: every block is.
    ASSERT_TRUE(serving(7, {"read-holding", "630", "9"}, values(3, 630, 9))) << su_log();
    EXPECT_EQ(pymodbus(7, {"read-holding", "544", "10"}), values(3, 544, 10));
    EXPECT_EQ(pymodbus(7, {"read-input", "256", "97"}), values(4, 256, 97));
    EXPECT_EQ(pymodbus(7, {"read-holding", "584", "55"}), values(3, 584, 55));
    EXPECT_EQ(pymodbus(7, {"read-holding", "544", "126"}), "exception 2");
    EXPECT_EQ(pymodbus(7, {"read-coils", "0", "8"}), "exception 1");

    const std::string holding = mbpoll(7, {"-t", "4", "-r", "544", "-c", "3", scada_port()});
    for (unsigned r = 544; r < 547; ++r)
        EXPECT_NE(holding.find("[" + std::to_string(r) + "]: \t" + std::to_string(zsim::su_holding(r))), std::string::npos)
            << holding;
    const std::string input = mbpoll(7, {"-t", "3", "-r", "300", "-c", "2", scada_port()});
    EXPECT_NE(input.find("[300]: \t" + std::to_string(zsim::su_input(300))), std::string::npos) << input;
    const std::string coils = mbpoll(7, {"-t", "0", "-r", "0", "-c", "8", scada_port()});
    EXPECT_NE(coils.find("Illegal function"), std::string::npos) << coils;
}

TEST_F(ScadaInterop, WritesAcknowledgedThenSentToTheSuAsTheVeryFrame) {
    start(kSu);
    ASSERT_TRUE(serving(7, {"read-holding", "544", "1"}, values(3, 544, 1))) << su_log();

    EXPECT_EQ(pymodbus(7, {"write-register", "550", "4660"}), "ok");
    // Values whose frame's CRC does not end in a zero byte: a slave that frames by
    // CRC residue alone would take such a frame as complete one byte early.
    EXPECT_EQ(pymodbus(7, {"write-registers", "560", "7,8,9"}), "ok");
    const std::string mb = mbpoll(7, {"-t", "4", "-r", "570", scada_port(), "77"});
    EXPECT_NE(mb.find("Written 1 references"), std::string::npos) << mb;

    const Bytes f6 = zt::with_crc({7, 6, 0x02, 0x26, 0x12, 0x34});
    const Bytes f16 = zt::with_crc({7, 16, 0x02, 0x30, 0, 3, 6, 0, 7, 0, 8, 0, 9});
    EXPECT_TRUE(zt::eventually([&] {
        const std::string log = su_log();
        return log.find(" " + hex(f6) + " |") != std::string::npos && log.find(" " + hex(f16) + " |") != std::string::npos &&
               log.find(" 07 06 02 3A 00 4D ") != std::string::npos;
    })) << su_log();
    // And the SU's own values come back through the poll. (The board mirrors a
    // write at once, but a block read before the write reached the SU may still
    // overwrite the mirror for one poll.)
    EXPECT_TRUE(serving(7, {"read-holding", "560", "3"}, "7 8 9"));
    EXPECT_TRUE(serving(7, {"read-holding", "550", "1"}, "4660"));
    EXPECT_TRUE(serving(7, {"read-holding", "570", "1"}, "77"));
}

TEST_F(ScadaInterop, DeviceIdentificationIsTheSusOwn) {
    start(kSu);
    ASSERT_TRUE(serving(7, {"read-holding", "544", "1"}, values(3, 544, 1))) << su_log();
    std::string via_board;
    ASSERT_TRUE(zt::eventually([&] {
        via_board = pymodbus(7, {"device-id"});
        return via_board.rfind("0=", 0) == 0;
    }, 20000)) << via_board;
    // Now ask the SU itself, on its own line, with the board out of the way.
    board_.reset();
    EXPECT_EQ(via_board, pymodbus(7, {"device-id"}, root_.path("dev/ttyS2")));
}

TEST_F(ScadaInterop, OwnBlockThroughAddress246) {
    // Found at address 1, the SU reports 246 as its address, which the board then uses.
    start(zt::su_reporting_246());
    ASSERT_TRUE(serving(246, {"read-holding", "61451", "5"}, "11 0 246 14 15")) << su_log();
    // The SCADA speed came in the identification block that brought 246.
    EXPECT_EQ(pymodbus(246, {"read-holding", "61442", "3"}), "112 5 4") << "version, device and SCADA speed";
    // The own block is served from the first identification on; the SU's
    // registers only once the poll at 246 has read its holding block.
    EXPECT_TRUE(serving(246, {"read-holding", "544", "2"}, values(3, 544, 2))) << su_log();
}

TEST_F(ScadaInterop, NoiseThenAGoodRequestIsAnswered) {
    start(kSu);
    ASSERT_TRUE(serving(7, {"read-holding", "544", "1"}, values(3, 544, 1))) << su_log();
    const long before = carried_to_board();
    const int port = open(scada_port().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(port, 0);
    Bytes noise(3000);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 73 + 5);
    long sent = 0;
    for (int burst = 0; burst < 5; ++burst) {
        ASSERT_EQ(write(port, noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
        usleep(50000);
        ASSERT_EQ(write(port, noise.data(), 2), 2);
        usleep(250000);
        sent += static_cast<long>(noise.size()) + 2;
    }
    close(port);
    // A request that follows noise still on its way would only lengthen the
    // noise. What the good request needs is a line the board has emptied:
    // every noise byte carried to it, none of them left waiting.
    EXPECT_TRUE(zt::eventually([&] { return carried_to_board() == before + sent && waiting_at_board() == 0; }, 10000))
        << carried_to_board() - before << " of " << sent << " noise bytes carried, " << waiting_at_board()
        << " waiting";
    EXPECT_EQ(pymodbus(7, {"read-holding", "544", "4"}), values(3, 544, 4));
    EXPECT_EQ(root_.calls("reboot").size(), 0u);
}

// The archive functions are the board's own, yet an off-the-shelf master's
// custom-message interface frames them: what it accepts is the wire format.
TEST_F(ScadaInterop, ArchiveFunctionsThroughACustomMessageMaster) {
    // Three records of 26 registers stamped 10:00, 11:00 and 12:00 on 1 March
    // 2024, two in the old generation and one in the current.
    std::string rec[3];
    for (int i = 0; i < 3; ++i) {
        char stamp[32];
        snprintf(stamp, sizeof stamp, "0000%04x%02x%02x%04x%02x%02x", 24, 3, 1, 10 + i, 0, 0);
        rec[i] = stamp + std::string(84, static_cast<char>('a' + i));
    }
    std::filesystem::create_directories(root_.app() + "ARCHIVES");
    zt::write_file(root_.app() + "ARCHIVES/old_zrn_arch", rec[0] + rec[1]);
    zt::write_file(root_.app() + "ARCHIVES/zrn_arch", rec[2]);
    start(zt::online_su({"--reg", "19=26"}));
    ASSERT_TRUE(zt::eventually([&] { return pymodbus(7, {"arch-describe", "2"}) == "3 3 104"; }, 40000))
        << pymodbus(7, {"arch-describe", "2"}) << "\n" << su_log();
    EXPECT_EQ(pymodbus(7, {"arch-describe", "3"}), "3 0 1020") << "no fast archive for type 2";
    EXPECT_EQ(pymodbus(7, {"arch-search", "2", "24", "3", "1", "11", "30", "0"}), "2 1");
    EXPECT_EQ(pymodbus(7, {"arch-search", "2", "24", "3", "1", "11", "0", "0"}), "1 2");
    EXPECT_EQ(pymodbus(7, {"arch-read", "2", "1", "2", "104"}), "1 2 208 " + rec[1] + rec[2]);
    const std::string header = pymodbus(7, {"arch-read", "0", "0", "1", "73"});
    ASSERT_EQ(header.size(), 7u + 73u) << header;
    EXPECT_EQ(header.substr(0, 10), "0 1 73 A0-") << header;
    EXPECT_EQ(header.substr(header.size() - 21), "-0000-0000-0000-0002:") << header;
    EXPECT_EQ(pymodbus(7, {"arch-read", "2", "2", "2", "104"}), "2 0 0 -") << "beyond the block: no data";
}

}  // namespace
