// The traffic between the SU, the poller and the board process in trouble:
// more from the poller than the board process takes at once (a backlog in
// the channel FIFO), an SU that claims a settings file far too long, an SU
// that answers later than the board listens, whose answer must not be taken
// for another address's, and a channel FIFO removed from under the running
// board.
#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>

#include "channel_records.h"
#include "pad.h"

namespace {

using namespace zf;

const std::vector<std::string> kSu = online_su();
const Words kServed = su_values(3, 544, 2);

int pending(int fifo) {
    int n = 0;
    return ioctl(fifo, FIONREAD, &n) == 0 ? n : -1;
}

// Frames in a backlog of the channel FIFO, -1 unless it is whole records.
int frames_in(const Bytes& b) {
    const auto frames = zt::channel_frames(b);
    return frames ? static_cast<int>(frames->size()) : -1;
}

// A descriptor closed however the test ends.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

class PollerTraffic : public Pad {};

TEST_F(PollerTraffic, BacklogInTheChannelAfterTheBoardProcessStoodStillLosesNoFrame) {
    start(kSu);
    ASSERT_TRUE(serving(7, 3, 544, su_values(3, 544, 2))) << diag();
    // A second reader that only looks: the bytes stay for the board.
    const Fd watch{open(root_.path("tmp/fifo_chanel").c_str(), O_RDONLY | O_NONBLOCK)};
    const int fifo = watch.fd;
    ASSERT_GE(fifo, 0);
    const pid_t board = board_->pid(), p = poller();
    ASSERT_GT(p, 0);

    ASSERT_EQ(kill(board, SIGSTOP), 0);
    ASSERT_TRUE(stopped(board));
    ASSERT_TRUE(zt::eventually([&] { return pending(fifo) > 1100; }, 20000)) << pending(fifo) << " bytes waiting";
    // The poller stands still too, so the backlog is known and nothing joins it.
    kill(p, SIGSTOP);
    ASSERT_TRUE(stopped(p));
    const int bytes = pending(fifo);
    Bytes backlog(static_cast<size_t>(std::max(bytes, 0)));
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const Fd copy_out{ends[0]}, copy_in{ends[1]};
    const ssize_t teed = tee(fifo, copy_in.fd, backlog.size(), SPLICE_F_NONBLOCK);
    const ssize_t got = read(copy_out.fd, backlog.data(), backlog.size());
    const int frames = frames_in(backlog);
    const std::string before = out();
    kill(board, SIGCONT);
    ASSERT_EQ(teed, bytes);
    ASSERT_EQ(got, bytes);
    ASSERT_GT(frames, 0) << "the backlog is whole frames: " << hex(backlog);

    const int good_before = count_of(before, "CRC GOOD");
    EXPECT_TRUE(zt::eventually([&] { return pending(fifo) == 0 && count_of(out(), "CRC GOOD") >= good_before + frames; }))
        << frames << " frames waited, " << count_of(out(), "CRC GOOD") - good_before << " taken";
    kill(p, SIGCONT);
    EXPECT_EQ(out().find("ERROR2", before.size()), std::string::npos) << out().substr(before.size());
    EXPECT_EQ(read_regs(7, 4, 256, 97), su_values(4, 256, 97));
    EXPECT_EQ(read_regs(7, 3, 544, 95), su_values(3, 544, 95));
}

TEST_F(PollerTraffic, SettingsLengthOf60000NeitherStopsThePollNorReadsPastTheLastSettingsRegister) {
    start({"--address", "7", "--type", "3", "--settings-len", "60000"});
    ASSERT_TRUE(zt::eventually([&] { return answered_polls(7) > 0; }, 20000)) << diag();
    const auto polls = requests(0x15, 7);
    const double first = std::find_if(polls.begin(), polls.end(), [](const zt::SuRequest& r) { return r.answered(); })->ms;
    const double window = 30000;
    ASSERT_TRUE(zt::eventually([&] { return su_->requests().back().ms > first + window; }, 60000)) << diag();

    double last = first, longest = 0;
    for (const auto& r : requests(0x15, 7)) {
        if (!r.answered() || r.ms > first + window) continue;
        longest = std::max(longest, r.ms - last);
        last = r.ms;
    }
    longest = std::max(longest, first + window - last);
    EXPECT_LT(longest, 2000) << "ms between answered polls";

    const auto settings = requests(0x14, 7);
    EXPECT_FALSE(settings.empty()) << "the settings are still read";
    unsigned highest = 0;
    std::string first_past;
    for (const auto& r : settings) {
        const unsigned start = static_cast<unsigned>(r.bytes[5] << 16 | r.bytes[6] << 8 | r.bytes[7]);
        const unsigned last_reg = start + static_cast<unsigned>(r.bytes[8] << 8 | r.bytes[9]) - 1;
        if (last_reg > 999 && first_past.empty()) first_past = hex(r.bytes);
        highest = std::max(highest, last_reg);
    }
    EXPECT_LE(highest, 999u) << "the last of the 1000 the board carries; first request past it: " << first_past;
}

// An SU that answers later than the board listens: its answer to the probe
// of its own address arrives while the board is probing the next one, and
// must not be taken as that address answering.
TEST_F(PollerTraffic, LateAnswerToOneProbeIsNotTakenAsTheNextAddressAnswering) {
    start(online_su({"--delay", "420"}));
    EXPECT_TRUE(zt::eventually([&] {
        for (const auto& r : requests(0x15, 9))
            if (r.bytes.size() == 8) return true;
        return false;
    }, 30000)) << "the search goes on past address 8\n" << diag();
    EXPECT_EQ(out().find("device found: address = 8"), std::string::npos) << diag();
}

// One exception to the identification poll is a poll left unanswered: its
// code and CRC are no identification words, so the SU's address and SCADA
// speed stay as the SU sent them, no request goes to the broadcast address,
// and the board keeps answering with what it holds.
TEST_F(PollerTraffic, ExceptionToThePollIsAnUnansweredPollNotTheSusWords) {
    start(zt::su_reporting_246());
    ASSERT_TRUE(serving(246, 3, 0xF009, {1})) << diag();
    const auto exceptions = [&] {
        int n = 0;
        for (const auto& r : requests(0x15, 246)) n += r.outcome.rfind("exception 4", 0) == 0;
        return n;
    };
    ASSERT_TRUE(su_->command("exception 21 4 3"));
    const int polls = answered_polls(246);
    // Reads of the own block while the exceptions come and until the poll
    // has been answered three times after them.
    const auto done = [&] { return exceptions() == 3 && answered_polls(246) >= polls + 3; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int reads = 0;
    while ((reads < 8 || !done()) && std::chrono::steady_clock::now() < deadline) {
        const auto own = read_regs(246, 3, 0xF000, 16);
        ++reads;
        ASSERT_TRUE(own) << "read " << reads << " unanswered\n" << diag();
        EXPECT_EQ((*own)[4], 4) << "word 50, the SCADA speed index, read " << reads;
        EXPECT_EQ((*own)[13], 246) << "word 51, the SU's address, read " << reads;
        EXPECT_EQ((*own)[9], 1) << "connection state, read " << reads;
    }
    int to_broadcast = 0;
    std::string first;
    for (const auto& r : su_->requests())
        if (r.bytes[0] == 0 && to_broadcast++ == 0) first = hex(r.bytes);
    EXPECT_EQ(to_broadcast, 0) << "requests to the broadcast address, the first " << first;
    EXPECT_TRUE(done()) << exceptions() << " exceptions, " << answered_polls(246) - polls << " polls answered since";
    EXPECT_EQ(out().find("SU OFF"), std::string::npos) << "three unanswered polls do not lose the SU\n" << diag();
}

// An SU whose identification replies say 200 bytes for the 21 registers they
// carry: the search finds it all the same (a reply from the address probed,
// to the function asked), each poll goes unanswered, ten of them lose it, and
// the search finds it again. Nothing those replies carry is served: the SU's
// clock, set after they went wrong to a value no running clock shows, never
// reaches the own block.
TEST_F(PollerTraffic, PollRepliesOfTheWrongFormAreNeverServed) {
    start(zt::su_reporting_246());
    ASSERT_TRUE(serving(246, 3, 0xF009, {1})) << diag();
    // In this order: every reply that carries the new minutes and seconds
    // has the wrong count.
    ASSERT_TRUE(su_->command("lenbyte 200"));
    ASSERT_TRUE(su_->command("set 8 65535"));
    const auto found_again = [&] { return count_of(out(), "**** SU ON:  mb_addr = ") >= 2; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int reads = 0, served = 0;
    // While the SU is held, lost and found again, and a few reads beyond.
    for (int after = 0; after < 5 && std::chrono::steady_clock::now() < deadline; after += found_again()) {
        const auto clock = read_regs(246, 3, 0xF005, 4, 1);
        ++reads;
        if (!clock) continue;  // the board is silent while it has no SU
        ++served;
        EXPECT_NE((*clock)[3], 0xFFFF) << "minutes and seconds of a reply of the wrong form, read " << reads;
    }
    EXPECT_TRUE(found_again()) << diag();
    EXPECT_NE(out().find("**** SU OFF:  mb_addr = 246\n"), std::string::npos) << "ten unanswered polls lose the SU\n" << diag();
    EXPECT_GT(served, 0) << "the own block is read before the SU is lost";
}

// An SU whose function-4 replies come 280 ms late, after the board has given
// each of them up: none may be taken for the next block's reply (registers
// 306.. served with 256..'s values), and what the board serves of both blocks
// is the SU's own values or nothing, never a zero it made up. Whether the
// blocks were served before the replies went late or never were.
struct LateCase {
    const char* name;
    bool served_first;
};
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }
class LateBlocks : public Pad, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateBlocks, AreNeverServedAsAnotherBlockNorAsZeros) {
    const bool served_first = GetParam().served_first;
    start(kSu);
    if (served_first) {
        ASSERT_TRUE(serving(7, 4, 256, su_values(4, 256, 4))) << diag();
        ASSERT_TRUE(serving(7, 4, 306, su_values(4, 306, 4))) << diag();
    }
    ASSERT_TRUE(su_->command("slow 4 280"));
    const auto late = [&] {
        int n = 0;
        for (const auto& r : requests(0x04, 7)) n += r.outcome.rfind("late 280", 0) == 0;
        return n;
    };
    if (!served_first) {
        ASSERT_TRUE(zt::eventually([&] { return late() >= 2; }, 20000)) << diag();
    }
    const int late_before = late();
    int reads = 0, served = 0;
    while (reads < 20 || late() < late_before + 12) {
        ASSERT_LT(reads, 200) << diag();
        const unsigned first = reads % 2 == 0 ? 256 : 306;
        const auto got = read_regs(7, 4, first, 4, 1);
        ++reads;
        if (!got) continue;  // no answer is a right answer while the SU is late
        ++served;
        EXPECT_EQ(*got, su_values(4, first, 4)) << "registers " << first << ".., read " << reads;
    }
    if (served_first) {
        EXPECT_GT(served, 0) << "the blocks held are still served";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, LateBlocks,
                         ::testing::Values(LateCase{"AfterBothBlocksWereServed", true}, LateCase{"FromTheStart", false}),
                         [](const ::testing::TestParamInfo<LateCase>& i) { return std::string(i.param.name); });

// A cleaner of /tmp removes the channel FIFO while both ends hold it open.
// Nothing is lost until the poller is replaced: the new one makes the FIFO
// anew, and the board process must then read that one, not the old one that
// nobody writes to any more.
TEST_F(PollerTraffic, ChannelFifoRemovedUnderARunningBoardStillCarriesTheNextPollersFrames) {
    start(kSu);
    ASSERT_TRUE(serving(7, 3, 544, kServed)) << diag();
    const pid_t old = poller();  // found by the FIFO it writes: before the FIFO goes
    ASSERT_GT(old, 0);
    ASSERT_EQ(unlink(root_.path("tmp/fifo_chanel").c_str()), 0);
    ASSERT_EQ(kill(old, SIGKILL), 0);
    ASSERT_TRUE(wait_out("Modbus daemon ended, restarting")) << diag();
    EXPECT_TRUE(serving(7, 3, 544, kServed)) << "live values from the new poller\n" << diag();
}

// Register values are data. A SCADA master may write the SU's holding
// registers with any bytes, and every poll brings them back to the board
// inside a block: bytes that spell a CRC closing the block's first three
// bytes, then frames of their own (the SU lost, an input register set), must
// reach the map as the register values they are, and nothing else.
class ChannelValues : public PollerTraffic {
protected:
    // The SU at address 5 in window A: holding block 544.. of 45 registers.
    void start_window_a() {
        start(online_su({"--address", "5", "--protocol", "0"}));
        ASSERT_TRUE(serving(5, 4, 256, su_values(4, 256, 4))) << diag();
    }
    void write_holding(unsigned first, const Words& values) {
        Bytes q{5, 0x10, hi(first), lo(first), 0, static_cast<uint8_t>(values.size()), static_cast<uint8_t>(2 * values.size())};
        for (uint16_t v : values) {
            q.push_back(hi(v));
            q.push_back(lo(v));
        }
        const Bytes ack = ask(zt::with_crc(q));
        ASSERT_EQ(ack, zt::with_crc({5, 0x10, hi(first), lo(first), 0, static_cast<uint8_t>(values.size())})) << diag();
        // The board serves a write at once from its own copy; what counts is
        // the SU's values coming back, by a block read made after the SU
        // answered the forwarded write.
        ASSERT_TRUE(zt::eventually([&] {
            const auto writes = requests(0x10, 5);
            if (writes.empty() || !writes.back().answered()) return false;
            int after = 0;
            for (const auto& r : requests(0x03, 5)) after += r.answered() && r.ms > writes.back().ms;
            return after >= 2;
        }, 20000)) << diag();
    }
    // Reads of the written registers and of input registers 256..259 in
    // turn, as a master polls: how many were answered, and how many of those
    // not with the SU's values.
    struct Tally {
        int asked = 0, answered = 0, wrong = 0;
        std::string seen;  // the wrong replies
    };
    Tally poll_both(const Words& written, int rounds) {
        Tally t;
        const Words inputs = su_values(4, 256, 4);
        for (int k = 0; k < rounds; ++k) {
            for (const bool holding : {true, false}) {
                ++t.asked;
                const auto got = holding ? read_regs(5, 3, 544, static_cast<unsigned>(written.size()), 1)
                                         : read_regs(5, 4, 256, 4, 1);
                if (!got) continue;
                ++t.answered;
                if (*got == (holding ? written : inputs)) continue;
                ++t.wrong;
                t.seen += holding ? "544:" : "256:";
                for (uint16_t v : *got) t.seen += " " + std::to_string(v);
                t.seen += "\n";
            }
        }
        return t;
    }
};

TEST_F(ChannelValues, StatusFramesWrittenIntoHoldingRegistersNeverMakeTheBoardDeaf) {
    start_window_a();
    // The block's first three bytes 05 03 5a close with the CRC e1 0a; then
    // twice the frame that says the SU was lost.
    const Words written{0xe10a, 0x0503, 0xff09, 0xff00, 0xe5a8, 0x0503, 0xff09, 0xff00};
    write_holding(544, written);
    const Tally t = poll_both(written, 20);
    EXPECT_EQ(t.answered, t.asked) << diag();
    EXPECT_EQ(t.wrong, 0) << t.seen;
}

TEST_F(ChannelValues, AnInputBlockWrittenIntoHoldingRegistersNeverReachesTheInputRegisters) {
    start_window_a();
    // After the closing CRC, a whole function-4 block frame that sets input
    // register 256 to dead, and zero filler.
    Bytes forged = zt::with_crc({5, 0x04, 0x02, 0xde, 0xad, 0x01, 0x00});
    Bytes bytes{0xe1, 0x0a};
    bytes.insert(bytes.end(), forged.begin(), forged.end());
    bytes.resize(22, 0);
    Words written;
    for (size_t k = 0; k < bytes.size(); k += 2) written.push_back(static_cast<uint16_t>(bytes[k] << 8 | bytes[k + 1]));
    write_holding(544, written);
    const Tally t = poll_both(written, 20);
    EXPECT_EQ(t.answered, t.asked) << diag();
    EXPECT_EQ(t.wrong, 0) << "input registers 256.. are the SU's, never dead\n" << t.seen;
}

}  // namespace
