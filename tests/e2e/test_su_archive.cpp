// The simulated SU's archives as a master on its line sees them: the
// function-20 files by SU type, the counters at the reserved record numbers,
// records fetched the way a board fetches them and held against records.txt,
// acknowledgements, the fast archive, the control commands that make absurd
// answers, and identification word 2 mirrored into su/status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "process.h"
#include "sim_frame.h"
#include "sim_root.h"
#include "sim_su.h"
#include "su_archive.h"
#include "su_values.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

// Goes into both the simulator's --address option and each request built here, so the SU and the
// test master agree on one slave address.
constexpr uint8_t kAddr = 9;

// The test as the master on the SU's line (the slave end the SU linked).
class Line {
public:
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. A failed open
    // leaves -1 in fd_, which ok() reports and the destructor skips.
    explicit Line(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~Line() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // One request (sealed here) and its reply, CRC included; empty when none came.
    Bytes ask(Bytes request) const {
        // The CRC is appended here, so callers pass the bare frame. A short write counts as no
        // reply.
        request = zsim::with_crc(std::move(request));
        if (write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // A reply ends by silence, not by a length field. Once the bytes form a whole frame, 30 ms
        // without more input ends it; until then the loop polls in 100 ms steps. Bytes that follow
        // a frame which looked complete are still appended and the check is repeated. After two
        // seconds the answer is empty.
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // A Modbus CRC taken over a frame together with its own CRC gives 0. Five bytes is the
            // shortest reply, an exception: address, function, code and two CRC bytes.
            const bool complete = got.size() >= 5 && zsim::crc16(got.data(), got.size()) == 0;
            if (poll(&p, 1, complete ? 30 : 100) <= 0) {
                if (complete) return got;
                continue;
            }
            uint8_t buf[512];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) got.insert(got.end(), buf, buf + n);
        }
        return {};
    }

private:
    int fd_;
};

Bytes file_read(uint8_t file, uint32_t start, uint16_t count) {
    // The 7 counts the bytes after it: reference type 6, file, three bytes of start and two of
    // count. The start is 24 bits wide, high byte first, so 0xFFFFFD goes out as FF FF FD and
    // 0xFFFD as 00 FF FD.
    return {kAddr,
            0x14,
            7,
            6,
            file,
            static_cast<uint8_t>(start >> 16),
            static_cast<uint8_t>(start >> 8),
            static_cast<uint8_t>(start),
            static_cast<uint8_t>(count >> 8),
            static_cast<uint8_t>(count)};
}

// The registers of a function-20 reply; an exception reply gives its code in
// `exception`.
Words registers(const Bytes& reply, int* exception = nullptr) {
    // A missing reply also gives 0, so a caller that expects success has to check the registers as
    // well.
    if (exception != nullptr) *exception = reply.size() == 5 && (reply[1] & 0x80) ? reply[2] : 0;
    Words w;
    if (reply.size() < 7 || reply[1] != 0x14) return w;
    // reply[2] also counts the two bytes before the data, hence the minus 2. For 26 registers it
    // is 54, and (54 - 2) / 2 gives 26.
    const size_t n = reply[2] >= 2 ? (reply[2] - 2u) / 2 : 0;
    // The second condition stops before the two CRC bytes, so a length byte larger than the frame
    // cannot turn the CRC into a register or read past the end.
    for (size_t k = 0; k < n && 5 + 2 * k + 1 < reply.size() - 2; ++k)
        w.push_back(static_cast<uint16_t>(reply[5 + 2 * k] << 8 | reply[6 + 2 * k]));
    return w;
}

// High word first. at() throws when the reply was too short, which fails the test instead of
// reading past the end.
uint32_t be32(const Words& w, size_t at = 0) { return static_cast<uint32_t>(w.at(at)) << 16 | w.at(at + 1); }

Words identification(const Line& line) {
    const Bytes r = line.ask({kAddr, 0x15, 0, 0, 0, 21});
    Words w;
    // 21 registers make 3 + 42 + 2 = 47 bytes. A shorter reply gives an empty list, and the at()
    // in the callers then throws.
    for (size_t k = 0; r.size() >= 47 && k < 21; ++k) w.push_back(static_cast<uint16_t>(r[3 + 2 * k] << 8 | r[4 + 2 * k]));
    return w;
}

bool write_word(const Line& line, uint16_t reg, uint16_t value) {
    const Bytes q{kAddr, 0x16, static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg), static_cast<uint8_t>(value >> 8),
                  static_cast<uint8_t>(value)};
    // A successful write is echoed byte for byte, CRC included, so an exception or a timeout
    // compares unequal and gives false.
    return line.ask(q) == zsim::with_crc(q);
}

struct Counters {
    // next is a register address within the ring, not a record index: slot 5 with records of 26
    // registers is 130. fresh is the number of records not yet acknowledged.
    uint32_t held = 0, next = 0, fresh = 0;
};

class SuArchive : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& more) {
        std::vector<std::string> args{"--address", std::to_string(kAddr), "--quiet"};
        args.insert(args.end(), more.begin(), more.end());
        // The SU has to be ready before the line is opened, because the device path leads to the
        // terminal end that the SU provides.
        su_ = std::make_unique<zt::SimSu>(root_, args);
        ASSERT_TRUE(su_->ready()) << su_->process().err();
        line_ = std::make_unique<Line>(root_.path("dev/ttyS2"));
        ASSERT_TRUE(line_->ok());
    }
    Counters counters(uint8_t file, bool wide) const {
        Counters c;
        const Words held = registers(line_->ask(file_read(file, wide ? 0xFFFFFD : 0xFFFD, 2)));
        // Three registers are read in one request: two for the next address and a third for the
        // count of new records.
        const Words next = registers(line_->ask(file_read(file, wide ? 0xFFFFFB : 0xFFFB, 3)));
        EXPECT_EQ(held.size(), 2u);
        EXPECT_EQ(next.size(), 3u);
        if (held.size() == 2) c.held = be32(held);
        if (next.size() == 3) {
            c.next = be32(next);
            c.fresh = next[2];
        }
        return c;
    }
    // The K newest records as a board fetches them (register 0 as it came),
    // oldest first.
    std::vector<Words> fetch(uint8_t file, uint32_t next, uint32_t k, unsigned r, unsigned c) const {
        std::vector<Words> out;
        for (long m = k; m >= 1; --m) {
            // next is where the coming record will go, so the m-th newest starts m records before
            // it; a negative result wraps by the ring's size. With next 130, r 26 and c 1000, m =
            // 10 gives -130 + 26000 = 25870, which is slot 995, and m = 5 gives 0. One wrap is
            // enough while k is at most c. The sum is signed so that it can go below zero.
            long start = static_cast<long>(next) - static_cast<long>(r) * m;
            if (start < 0) start += static_cast<long>(c * r);
            out.push_back(registers(line_->ask(file_read(file, static_cast<uint32_t>(start), static_cast<uint16_t>(r)))));
        }
        return out;
    }

    // Declared first and so destroyed last: the line closes, then the SU ends, and the directory
    // both use goes after them.
    zt::SimRoot root_;
    std::unique_ptr<zt::SimSu> su_;
    std::unique_ptr<Line> line_;
};

struct TypeCase {
    int type;
    uint8_t settings_file, measurements_file;
    bool wide;  // reserved record numbers 0xFFFFFD/0xFFFFFB, else 0xFFFD/0xFFFB
};

class SuArchiveByType : public SuArchive, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(SuArchiveByType, ServesTheNewestRecordsAcrossTheRingsEndAsRecordsTxtHoldsThem) {
    const TypeCase& k = GetParam();
    // Ten records in slots 995..999 and 0..4 of a ring of 1000.
    start({"--type", std::to_string(k.type), "--record-len", "26", "--capacity", "1000", "--records", "10",
           "--ring-start", "995"});
    const Counters c = counters(k.measurements_file, k.wide);
    EXPECT_EQ(c.held, 10u);
    // Slot 995 plus ten records is 1005, which wraps to slot 5.
    EXPECT_EQ(c.next, 5u * 26);
    EXPECT_EQ(c.fresh, 10u);
    const std::vector<std::string> made = su_->records();
    ASSERT_EQ(made.size(), 10u);

    const auto recs = fetch(k.measurements_file, c.next, c.fresh, 26, 1000);
    ASSERT_EQ(recs.size(), 10u);
    for (size_t i = 0; i < recs.size(); ++i) {
        ASSERT_EQ(recs[i].size(), 26u) << i;
        EXPECT_NE(recs[i][0], 0) << "register 0 arrives non-zero, record " << i;
        EXPECT_EQ(zsim::SuRing::archive_text(recs[i]), made[i]) << "record " << i;
    }
    // Register 1..4 stamps rise from record to record.
    for (size_t i = 1; i < recs.size(); ++i) {
        // Vectors compare element by element from the front, so this orders the stamps with
        // register 1 as the most significant. Register 0 is left out.
        const Words a(recs[i - 1].begin() + 1, recs[i - 1].begin() + 5), b(recs[i].begin() + 1, recs[i].begin() + 5);
        EXPECT_LT(a, b) << i;
    }

    // The other width of reserved number is not a counter: refused as an address.
    int code = 0;
    // Only the exception code matters here, so the registers are dropped. Code 2 is Modbus's
    // illegal data address.
    registers(line_->ask(file_read(k.measurements_file, k.wide ? 0xFFFD : 0xFFFFFD, 2)), &code);
    EXPECT_EQ(code, 2);
    // The settings stay where they were.
    const Words settings = registers(line_->ask(file_read(k.settings_file, 0, 3)));
    EXPECT_EQ(settings, (Words{zsim::su_settings(0), zsim::su_settings(1), zsim::su_settings(2)}));
}

INSTANTIATE_TEST_SUITE_P(Types, SuArchiveByType,
                         ::testing::Values(TypeCase{1, 0, 1, false}, TypeCase{2, 0, 1, false},
                                           TypeCase{3, 1, 2, true}, TypeCase{4, 1, 2, true}),
                         [](const auto& p) { return "Type" + std::to_string(p.param.type); });

struct RefusalCase {
    const char* what;
    uint8_t file;
    uint32_t start;
    uint16_t count;
    int code;
};

class SuArchiveRefusal : public SuArchive, public ::testing::WithParamInterface<RefusalCase> {};

// Type 3, R 26, C 20 (ring addresses 0..519), fast archive of 150 registers.
TEST_P(SuArchiveRefusal, AnswersAnExceptionCode) {
    const RefusalCase& k = GetParam();
    // The limits are small so that each case can sit just outside one of them.
    start({"--type", "3", "--record-len", "26", "--capacity", "20", "--records", "4", "--fast-len", "150"});
    int code = 0;
    const Words w = registers(line_->ask(file_read(k.file, k.start, k.count)), &code);
    EXPECT_EQ(code, k.code) << k.what;
    EXPECT_TRUE(w.empty()) << k.what;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SuArchiveRefusal,
    ::testing::Values(RefusalCase{"record start inside a record", 2, 13, 26, 2},
                      RefusalCase{"record start beyond the ring", 2, 20 * 26, 26, 2},
                      RefusalCase{"more than a record", 2, 26, 27, 3},
                      RefusalCase{"record count with 3 registers", 2, 0xFFFFFD, 3, 3},
                      RefusalCase{"next address with 2 registers", 2, 0xFFFFFB, 2, 3},
                      RefusalCase{"fast archive past its end", 3, 100, 51, 2},
                      RefusalCase{"fast archive more than 100", 3, 0, 101, 3},
                      RefusalCase{"no such file", 4, 0, 1, 2}),
    [](const auto& p) { return "Case" + std::to_string(p.index); });

TEST_F(SuArchive, AcknowledgedRecordsAreNoLongerNewAndNewOnesFollowInTheRing) {
    start({"--type", "3", "--record-len", "26", "--capacity", "8", "--records", "6", "--ring-start", "5"});
    Counters c = counters(2, true);
    ASSERT_EQ(c.fresh, 6u);
    // 5 + 6 = 11 wraps to slot 3 in a ring of 8.
    ASSERT_EQ(c.next, 3u * 26);
    EXPECT_EQ(identification(*line_).at(3), 6);

    // The value written to register 3 is the number of records taken, not the number left: 6 - 4
    // leaves 2.
    ASSERT_TRUE(write_word(*line_, 3, 4));
    EXPECT_EQ(counters(2, true).fresh, 2u);
    EXPECT_EQ(identification(*line_).at(3), 2);

    // Five more: the ring of 8 wraps and the oldest are overwritten.
    ASSERT_TRUE(su_->command("record 5"));
    c = counters(2, true);
    // The two left over plus five more make 7. The next slot goes from 3 to 8, which wraps to 0,
    // and held stops at the capacity of 8 although 11 were made.
    EXPECT_EQ(c.fresh, 7u);
    EXPECT_EQ(c.next, 0u);
    EXPECT_EQ(c.held, 8u);
    const std::vector<std::string> made = su_->records();
    ASSERT_EQ(made.size(), 11u);
    const auto recs = fetch(2, c.next, c.fresh, 26, 8);
    ASSERT_EQ(recs.size(), 7u);
    // records.txt keeps all eleven records, including those overwritten in the ring, so the seven
    // newest start at index 4.
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(zsim::SuRing::archive_text(recs[i]), made[4 + i]) << i;

    // Taking more than there are leaves none, not a wrapped-round count.
    ASSERT_TRUE(write_word(*line_, 3, 500));
    EXPECT_EQ(counters(2, true).fresh, 0u);
}

TEST_F(SuArchive, ControlCommandsMakeAbsurdAnswersPossible) {
    start({"--type", "1", "--record-len", "26", "--capacity", "100", "--records", "3"});
    ASSERT_TRUE(su_->command("newcount 5000"));
    // The forced count exceeds both the three records made and the ring of 100, and the counter
    // and identification word 3 report it alike.
    EXPECT_EQ(counters(1, false).fresh, 5000u);
    EXPECT_EQ(identification(*line_).at(3), 5000);
    ASSERT_TRUE(su_->command("ringaddr 7"));
    // 7 is not a multiple of 26, so it is no record boundary. Switching the override off brings
    // back the real position, 3 * 26.
    EXPECT_EQ(counters(1, false).next, 7u);
    ASSERT_TRUE(su_->command("ringaddr off"));
    EXPECT_EQ(counters(1, false).next, 3u * 26);
    ASSERT_TRUE(su_->command("newcount 0"));
    EXPECT_EQ(counters(1, false).fresh, 0u);

    EXPECT_EQ(identification(*line_).at(4), 0);
    // The command raises word 4 to 1, and it stays there until the master writes 0 to it.
    ASSERT_TRUE(su_->command("clear"));
    EXPECT_EQ(identification(*line_).at(4), 1);
    ASSERT_TRUE(write_word(*line_, 4, 0));
    EXPECT_EQ(identification(*line_).at(4), 0);
}

TEST_F(SuArchive, FastArchiveChangesWithItsCounterAndMatchesFastTxt) {
    start({"--type", "4", "--fast-len", "250", "--fast-counter", "7"});
    for (int round = 0; round < 2; ++round) {
        const Words len = registers(line_->ask(file_read(3, 0xFFFFFD, 2)));
        const Words counter = registers(line_->ask(file_read(3, 0xFFFFFB, 2)));
        ASSERT_EQ(len.size(), 2u);
        ASSERT_EQ(counter.size(), 2u);
        EXPECT_EQ(be32(len), 250u);
        EXPECT_EQ(be32(counter), 7u + static_cast<uint32_t>(round));
        // As a board passes its start: 16 bits wide, reserved numbers included.
        EXPECT_EQ(registers(line_->ask(file_read(3, 0xFFFB, 2))), counter);
        Words all;
        // A request may ask for at most 100 registers, so 250 are read as 100, 100 and 50.
        for (uint32_t at = 0; at < 250; at += 100) {
            const Words part = registers(line_->ask(file_read(3, at, static_cast<uint16_t>(std::min(100u, 250 - at)))));
            all.insert(all.end(), part.begin(), part.end());
        }
        ASSERT_EQ(all.size(), 250u);
        EXPECT_EQ(zsim::su_text(all), su_->fast_text()) << "round " << round;
        if (round == 0) {
            const std::string before = su_->fast_text();
            // The bump raises the counter from 7 to 8 for the second round, and the content has to
            // change with it.
            ASSERT_TRUE(su_->command("fastbump"));
            EXPECT_NE(su_->fast_text(), before);
        }
    }
}

TEST_F(SuArchive, ArchiveStatusWrittenByTheMasterShowsInStatusFile) {
    start({"--type", "3"});
    EXPECT_EQ(su_->archive_status(), 0);
    for (uint16_t v : {101, 1, 57, 100, 102, 104}) {
        ASSERT_TRUE(write_word(*line_, 2, v));
        // The file may lag behind the acknowledged write, so it is waited for; the identification
        // read over the line must show the value at once.
        EXPECT_TRUE(zt::eventually([&] { return su_->archive_status() == v; })) << v;
        EXPECT_EQ(identification(*line_).at(2), v);
    }
}

TEST_F(SuArchive, RecordsArriveOnTheTimer) {
    start({"--type", "3", "--records", "2", "--record-every", "1"});
    ASSERT_TRUE(zt::eventually([&] { return su_->records().size() >= 4; }, 6000));
    const Counters c = counters(2, true);
    // Lower bounds only, because the timer may add another record between the wait and this
    // reading. Nothing is acknowledged here, so the initial two records still count as new.
    EXPECT_GE(c.fresh, 4u);
    EXPECT_EQ(c.next % 26, 0u);
    EXPECT_GE(c.next / 26, 4u);
}

TEST(SuArchiveOptions, MoreInitialRecordsThanTheRingHoldsIsRefused) {
    zt::SimRoot root;
    // Run as a bare process, since the fixture's start() requires an SU that comes up. Eleven
    // records exceed the capacity by one.
    zt::Process su(std::string(ZRN_BIN_DIR) + "/zrn_su_sim", {"--capacity", "10", "--records", "11"}, root.dir(),
                   root.dir());
    EXPECT_EQ(su.wait_exit(), 2);
    EXPECT_NE(su.err().find("--records 11"), std::string::npos) << su.err();
}

}  // namespace
