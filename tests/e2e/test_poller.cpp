// zrn_board and the simulated SU together under a simulation root: what the
// board asks on the device line and what reaches its SCADA line, monitor FIFO
// and LED.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "text.h"
#include "well_pad.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

using zt::count_of;

class WellPad : public zt::WellPad {
protected:
    bool wait_polls(int addr, int n, int timeout_ms = 15000) {
        return zt::eventually([&] { return answered_polls(addr) >= n; }, timeout_ms);
    }
};

TEST_F(WellPad, SuAnsweringAt7And3IsFoundAndPolledAt3) {
    start({"--address", "7,3"});
    ASSERT_TRUE(wait_polls(3, 6)) << board_->out();
    const auto ident = requests(0x15);
    ASSERT_GE(ident.size(), 4u);
    for (int a = 1; a <= 3; ++a) EXPECT_EQ(ident[static_cast<size_t>(a - 1)].bytes[0], a) << "search in ascending order";
    for (size_t k = 2; k < ident.size(); ++k) EXPECT_EQ(ident[k].bytes[0], 3);
    for (const auto& r : su_->requests()) EXPECT_NE(r.bytes[0], 7) << "the search stops at the first answer";
    EXPECT_TRUE(board_->wait_for_output("device found: address = 3\n"));
    EXPECT_TRUE(board_->wait_for_output("**** SU ON:  mb_addr = 3\n"));
}

TEST_F(WellPad, TenUnansweredPollsLoseTheSuAndTheSearchStartsAgainAt1) {
    start({"--address", "3"});
    ASSERT_TRUE(wait_polls(3, 3));
    ASSERT_TRUE(su_->command("silent 10"));  // ten polls, and whatever comes between them
    ASSERT_TRUE(board_->wait_for_output("**** SU OFF:  mb_addr = 3\n", 15000)) << board_->out();
    ASSERT_TRUE(zt::eventually([&] { return count_of(board_->out(), "**** SU ON:  mb_addr = 3\n") == 2; }, 10000));

    const auto ident = requests(0x15);
    size_t first_silent = 0;
    while (first_silent < ident.size() && ident[first_silent].outcome.rfind("silent", 0) != 0) ++first_silent;
    ASSERT_LE(first_silent + 13, ident.size());
    for (size_t k = first_silent; k < first_silent + 10; ++k) {
        EXPECT_EQ(ident[k].bytes[0], 3);
        EXPECT_EQ(ident[k].outcome.rfind("silent", 0), 0u) << k;
    }
    for (int a = 1; a <= 3; ++a) EXPECT_EQ(ident[first_silent + 9 + static_cast<size_t>(a)].bytes[0], a) << "search from 1";
    EXPECT_TRUE(ident[first_silent + 12].answered());
}

// Replies the poller must not take: ten such polls in a row lose the SU, and
// the search finds it again. A poll reply whose count byte is not the 21
// registers asked for is one of them, and stays so: the search still finds
// the SU that sends it (a reply from the address probed, to the function
// asked), and its polls then go unanswered. Replies it can take keep it.
struct FaultCase {
    const char* command;
    bool loses;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << '"' << c.command << '"'; }

class FaultySu : public WellPad, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultySu, TenSpoiledPollsLoseTheSuOthersKeepIt) {
    const FaultCase& c = GetParam();
    // At address 1 the first probe after the loss is its own: a late reply
    // still on its way when that probe leaves is then no stranger's.
    start({"--address", "1", "--type", "3"});  // type 3, protocol 0: polls and settings only
    ASSERT_TRUE(wait_polls(1, 3));
    const int read_before = count_of(board_->out(), "holding regs read len");
    ASSERT_TRUE(su_->command(c.command));
    if (c.loses) {
        ASSERT_TRUE(board_->wait_for_output("**** SU OFF:  mb_addr = 1\n", 15000)) << board_->out();
        EXPECT_TRUE(zt::eventually([&] { return count_of(board_->out(), "**** SU ON:  mb_addr = 1\n") == 2; }, 10000));
        const int polls = answered_polls(1);
        EXPECT_TRUE(wait_polls(1, polls + 2)) << "polled again";
    } else {
        EXPECT_TRUE(zt::eventually([&] { return count_of(board_->out(), "holding regs read len") >= read_before + 8; }, 15000));
        EXPECT_EQ(board_->out().find("SU OFF"), std::string::npos);
    }
    EXPECT_EQ(board_->out().find("ERROR2"), std::string::npos) << "frames reach the board whole";
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultySu,
                         ::testing::Values(FaultCase{"garbage 10", true}, FaultCase{"badcrc 10", true},
                                           FaultCase{"split 300 10", true}, FaultCase{"late 300 10", true},
                                           FaultCase{"split 50 6", false}, FaultCase{"lenbyte 200", true}),
                         [](const ::testing::TestParamInfo<FaultCase>& case_info) {
                             std::string name = case_info.param.command;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST_F(WellPad, SuThatGoesAwayIsFoundAgainWhenTheSearchReachesIt) {
    start({"--address", "12", "--type", "3"});
    ASSERT_TRUE(wait_polls(12, 2, 20000));
    ASSERT_TRUE(su_->command("silent"));
    ASSERT_TRUE(board_->wait_for_output("**** SU OFF:  mb_addr = 12\n", 15000));
    // Back while the search after the loss is under way: it has asked at 1
    // (the first search asked there once), and has eleven addresses to go.
    ASSERT_TRUE(zt::eventually([&] { return requests(0x15, 1).size() >= 2; }, 15000)) << board_->out();
    ASSERT_TRUE(su_->command("answer"));
    ASSERT_TRUE(zt::eventually([&] { return count_of(board_->out(), "**** SU ON:  mb_addr = 12\n") == 2; }, 15000));
    // The search after the loss went up from 1 and found it at its address.
    const auto ident = requests(0x15);
    size_t last_silent = 0;
    for (size_t k = 0; k < ident.size(); ++k)
        if (ident[k].outcome.rfind("silent", 0) == 0) last_silent = k;
    size_t first_probe = 0;
    for (size_t k = 0; k < ident.size(); ++k)
        if (ident[k].bytes[0] == 1 && k > 11) {
            first_probe = k;
            break;
        }
    ASSERT_GT(first_probe, 0u);
    for (size_t k = first_probe; k < first_probe + 12 && k < ident.size(); ++k)
        EXPECT_EQ(ident[k].bytes[0], k - first_probe + 1);
    EXPECT_GT(first_probe + 11, last_silent) << "found on the scan that reached it, not a later one";
}

TEST_F(WellPad, RegisterOneOfTheSuIsTheAddressPolledNext) {
    start({"--address", "3,9", "--reg", "1=9"});
    ASSERT_TRUE(wait_polls(9, 3));
    const auto ident = requests(0x15);
    ASSERT_GE(ident.size(), 6u);
    EXPECT_EQ(ident[2].bytes[0], 3) << "found at 3";
    EXPECT_EQ(ident[3].bytes[0], 3) << "first poll where it was found";
    for (size_t k = 4; k < ident.size(); ++k) EXPECT_EQ(ident[k].bytes[0], 9);
}

TEST_F(WellPad, ProtocolReadsFollowTheSusTypeAndProtocol) {
    using Blocks = std::vector<std::pair<int, int>>;
    struct Case {
        std::string type, protocol;
        Blocks input, holding;
        size_t device_id;
    };
    const Case cases[] = {
        {"2", "1", {{256, 50}, {306, 47}}, {{544, 40}, {584, 55}}, 1},
        {"4", "3", {{0, 42}, {42, 48}, {90, 48}, {138, 16}}, {{0, 42}, {42, 42}}, 1},
        {"3", "0", {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + c.type + " protocol " + c.protocol);
        board_.reset();
        su_.reset();
        fs::remove_all(root_.path("su"));
        start({"--address", "5", "--type", c.type, "--protocol", c.protocol});
        ASSERT_TRUE(wait_polls(5, 8));
        board_.reset();
        // The protocol number comes from the settings the writer reads after
        // the first answered poll; every block read after that follows it.
        // The writer reads them again every ten seconds, so the first reading
        // ends where the first run of file-record requests does: the polls
        // after it were all asked in full before the last one answered.
        const auto all = su_->requests();
        size_t settings_done = 0;
        for (size_t k = 0; k < all.size(); ++k) {
            if (all[k].bytes[1] == 0x14)
                settings_done = k;
            else if (settings_done > 0)
                break;
        }
        ASSERT_GT(settings_done, 0u);
        Blocks input, holding;
        size_t device_id = 0;
        for (size_t k = settings_done + 1; k < all.size(); ++k) {
            const Bytes& q = all[k].bytes;
            const std::pair<int, int> blk{q[2] << 8 | q[3], q[4] << 8 | q[5]};
            if (q[1] == 0x04 && std::find(input.begin(), input.end(), blk) == input.end()) input.push_back(blk);
            if (q[1] == 0x03 && std::find(holding.begin(), holding.end(), blk) == holding.end()) holding.push_back(blk);
        }
        for (const auto& r : all) device_id += r.bytes[1] == 0x2B;
        EXPECT_EQ(input, c.input);
        EXPECT_EQ(holding, c.holding);
        EXPECT_EQ(device_id, c.device_id) << "asked once, however many polls";
    }
}

TEST_F(WellPad, ScadaLineRunsAtTheSpeedTheSuReports) {
    start({"--address", "4", "--speed", "3"});
    ASSERT_TRUE(zt::eventually([&] { return scada_speed() == B9600; }, 10000)) << board_->out();
    ASSERT_TRUE(su_->command("set 0 6"));
    EXPECT_TRUE(zt::eventually([&] { return scada_speed() == B115200; }, 10000));
}

// The wall clock of both programs runs 30 times as fast, so the heartbeat
// comes every two seconds.
TEST_F(WellPad, HeartbeatChangesOnlyWhileFramesArrive) {
    start({"--address", "2"}, zt::fast_clock(30));
    std::vector<int> beats;
    ASSERT_TRUE(zt::eventually([&] {
        for (int b : heartbeats()) beats.push_back(b);
        return beats.size() >= 4;
    }, 20000)) << board_->out();
    for (size_t k = 1; k < beats.size(); ++k) EXPECT_NE(beats[k], beats[k - 1]) << "frames arrived in between";

    ASSERT_TRUE(su_->command("silent"));
    ASSERT_TRUE(board_->wait_for_output("**** SU OFF:  mb_addr = 2\n", 15000));
    heartbeats();
    beats.clear();
    ASSERT_TRUE(zt::eventually([&] {
        for (int b : heartbeats()) beats.push_back(b);
        return beats.size() >= 4;
    }, 20000));
    // The first may still count the last frames; after it nothing moves.
    for (size_t k = 2; k < beats.size(); ++k) EXPECT_EQ(beats[k], beats[1]);
}

TEST_F(WellPad, LedFlashesOnlyWhileFramesArrive) {
    // The value file becomes a FIFO, so every write the board makes is seen in order.
    const std::string value = root_.path("sys/class/gpio/gpio9/value");
    fs::remove(value);
    ASSERT_EQ(mkfifo(value.c_str(), 0666), 0);
    const int led = open(value.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(led, 0);
    std::mutex m;
    std::string writes;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char b[4096];
        while (!stop) {
            const ssize_t n = read(led, b, sizeof b);
            if (n > 0) {
                std::lock_guard<std::mutex> g(m);
                writes.append(b, static_cast<size_t>(n));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    });
    auto seen = [&] {
        std::lock_guard<std::mutex> g(m);
        return writes;
    };

    start({"--address", "6"});
    ASSERT_TRUE(wait_polls(6, 5));
    EXPECT_TRUE(zt::eventually([&] { return count_of(seen(), "1") >= 3; })) << "a flash for the passes that brought frames";
    const std::string polling = seen();
    EXPECT_EQ(polling.find("11"), std::string::npos) << "every flash ends in the same pass";

    ASSERT_TRUE(su_->command("silent"));
    ASSERT_TRUE(board_->wait_for_output("**** SU OFF:  mb_addr = 6\n", 15000));
    // The pass that brought the news flashes after printing it and ends with
    // the LED switched off: the first 0 written from here on ends that pass,
    // whether its flash came before this point or comes after it.
    const size_t news = seen().size();
    size_t lost = std::string::npos;
    ASSERT_TRUE(zt::eventually([&] {
        lost = seen().find('0', news);
        return lost != std::string::npos;
    })) << "the pass that brought the news ends";
    std::string after;
    EXPECT_TRUE(zt::eventually([&] {
        after = seen().substr(lost + 1);
        return after.size() > 3;
    })) << "the LED is still switched off every pass";
    EXPECT_EQ(after.find('1'), std::string::npos) << "dark while no frames come: " << after;

    board_.reset();
    stop = true;
    reader.join();
    close(led);
}

}  // namespace
