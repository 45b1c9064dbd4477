// Attacks beyond the faults already hardened against. Files planted beside
// the program rather than in <root>/tmp: FIFOs, endless files and symlinks
// where the board reads its parameters, its log, its date file and its
// archives. Whoever can write there must not be able to hold the board's start
// or its loop for good, nor have it write to, copy out or serve a file
// elsewhere with its own rights. An SU that answers later than the board
// listens, whose answer must not be taken for another address's. Noise behind
// a SCADA request. And a channel FIFO removed from under the running board.
#include "pad.h"

namespace {

using namespace zf;

const std::vector<std::string> kSu = online_su();
const Words kServed = su_values(3, 544, 2);

// A clock set before 2000 makes the board read its date file at start.
const std::string kClockBefore2000 = "ZRN_CLOCK_OFFSET=-1000000000";

struct Planted {
    const char* name;
    const char* dir;      // under the application directory
    const char* file;     // nullptr: the month's log
    bool early_clock;
    const char* link_to;  // nullptr: a FIFO nobody writes to
};

void PrintTo(const Planted& c, std::ostream* os) { *os << c.name; }

class AttackPlanted : public Pad, public ::testing::WithParamInterface<Planted> {};

// A FIFO nobody writes to has no end, nor has /dev/zero: opening the one, or
// reading either to its end, waits or spins for good.
TEST_P(AttackPlanted, AtAFilePathTheBoardReadsAtStartDoesNotHoldTheStart) {
    const Planted& c = GetParam();
    const std::string path = root_.app() + c.dir + "/" + (c.file != nullptr ? c.file : log_name());
    if (c.link_to != nullptr)
        fs::create_symlink(c.link_to, path);
    else
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    start(kSu, {}, c.early_clock ? std::vector<std::string>{kClockBefore2000} : std::vector<std::string>{});
    EXPECT_TRUE(serving(7, 3, 544, kServed)) << "the SCADA master is answered\n" << diag();
}

INSTANTIATE_TEST_SUITE_P(Attack, AttackPlanted,
                         ::testing::Values(Planted{"ParamsFileFifo", "SETTINGS", "PARAMS.cng", false, nullptr},
                                           Planted{"ParamsFileEndless", "SETTINGS", "PARAMS.cng", false, "/dev/zero"},
                                           Planted{"MonthLogFifo", "SYS_LOGS", nullptr, false, nullptr},
                                           Planted{"DateFileFifo", "SETTINGS", "current_time", true, nullptr}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

class Attack : public Pad {
protected:
    std::string sys_logs() const { return root_.app() + "SYS_LOGS/"; }

    // Children of the board process other than its poller that have not ended.
    int helpers_running() const {
        const pid_t keep = poller();
        int n = 0;
        DIR* d = opendir("/proc");
        while (const dirent* e = d ? readdir(d) : nullptr) {
            const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
            if (pid <= 0 || pid == keep) continue;
            const ProcStat s = proc_stat(pid);
            if (s.ppid == board_->pid() && s.state != 'Z' && s.state != 'X' && s.state != 0) ++n;
        }
        if (d) closedir(d);
        return n;
    }
};

// The month's log is reopened every minute: a FIFO put in its place while the
// board runs must not stop the loop that answers the SCADA master.
TEST_F(Attack, MonthLogSwappedForAFifoWhileRunningLeavesTheLoopRunning) {
    start(kSu, fast_clock(60));
    ASSERT_TRUE(serving(7, 3, 544, kServed)) << diag();
    fs::rename(log_path(), log_path() + ".moved");
    ASSERT_EQ(mkfifo(log_path().c_str(), 0600), 0);
    heartbeats();
    int minutes = 0;
    EXPECT_TRUE(zt::eventually([&] {
        minutes += static_cast<int>(heartbeats().size());
        return minutes >= 3;
    }, 30000)) << "three more minute steps (one a second at this clock rate)\n" << diag();
    EXPECT_TRUE(serving(7, 3, 544, kServed, 10000)) << diag();
}

// The board runs as root: a symlink at the month's log name must not make it
// append to whatever file the link names.
TEST_F(Attack, SymlinkAtTheMonthLogIsNotFollowed) {
    const std::string victim = root_.path("victim.txt");
    const std::string content = "a file outside the log directory\n";
    zt::write_file(victim, content);
    fs::create_symlink(victim, log_path());
    start(kSu);
    ASSERT_TRUE(serving(7, 3, 544, kServed)) << diag();
    EXPECT_EQ(zt::read_file(victim), content);
}

// Old logs are compressed into archives anyone may read: a symlink named like
// a log must not have the file it names (here one for root alone) copied in.
TEST_F(Attack, SymlinkNamedLikeAnOldLogIsNotCopiedIntoAnArchive) {
    const std::string secret = root_.path("secret.txt");
    zt::write_file(secret, "root:not-for-the-log-directory\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    fs::create_symlink(secret, sys_logs() + "cs0001.log");
    zt::write_file(sys_logs() + "cs0002.log", "an old log\n");
    start(kSu);  // no month's log yet: a new month, the old logs compressed
    ASSERT_TRUE(zt::eventually([&] {
        return zt::exists(sys_logs() + "cs0002.gz") && !zt::exists(sys_logs() + "cs0002.log") && helpers_running() == 0;
    }, 30000)) << "the compression pass over the old logs has ended\n" << diag();
    for (const auto& e : fs::directory_iterator(sys_logs()))
        EXPECT_FALSE(e.path().filename().string().rfind("cs0001", 0) == 0 && e.path().extension() == ".gz")
            << "archived through the symlink: " << e.path();
}

// An SU that answers later than the board listens: its answer to the probe
// of its own address arrives while the board is probing the next one, and
// must not be taken as that address answering.
TEST_F(Attack, LateAnswerToOneProbeIsNotTakenAsTheNextAddressAnswering) {
    start(online_su({"--delay", "420"}));
    EXPECT_TRUE(zt::eventually([&] {
        for (const auto& r : requests(0x15, 9))
            if (r.bytes.size() == 8) return true;
        return false;
    }, 30000)) << "the search goes on past address 8\n" << diag();
    EXPECT_EQ(out().find("device found: address = 8"), std::string::npos) << diag();
}

// The measurement archive goes out to the SCADA master as it is on flash: a
// symlink in its place must not hand out the file it names.
TEST_F(Attack, SymlinkAtTheMeasurementArchiveIsNotServedToTheScadaMaster) {
    const std::string secret = "root:not-for-the-scada-master!!\n";  // 32 bytes: 8 records of one word pair
    zt::write_file(root_.path("secret.txt"), secret);
    ASSERT_EQ(chmod(root_.path("secret.txt").c_str(), 0600), 0);
    fs::create_directories(root_.app() + "ARCHIVES");
    fs::create_symlink(root_.path("secret.txt"), root_.app() + "ARCHIVES/zrn_arch");
    start(online_su({"--record-len", "1"}));
    ASSERT_TRUE(serving(7, 3, 544, kServed)) << diag();
    // Function 52, block 2, parameter 0, records 0 to 7.
    const Bytes reply = ask(zt::with_crc({7, 52, 2, 0, 0, 0, 0, 0, 0, 8}));
    ASSERT_FALSE(reply.empty()) << diag();
    EXPECT_EQ(std::string(reply.begin(), reply.end()).find("not-for-the-scada"), std::string::npos) << hex(reply);
}

// A transceiver that lets go of the bus can leave one byte of noise behind
// the request, arriving with it in the same read. The request is whole and
// its CRC right: it is answered, whatever the byte after it.
TEST_F(Attack, RequestFollowedByOneByteOfNoiseIsAnswered) {
    start(kSu);
    ASSERT_TRUE(serving(7, 3, 544, kServed)) << diag();
    const Bytes expected = zt::with_crc({7, 3, 4, hi(kServed[0]), lo(kServed[0]), hi(kServed[1]), lo(kServed[1])});
    for (const uint8_t noise : {0x00, 0xFF, 0xFE, 0x80}) {
        SCOPED_TRACE("noise byte " + hex({noise}));
        Bytes request = read_request(7, 3, 544, 2);
        request.push_back(noise);
        EXPECT_EQ(hex(ask(request)), hex(expected));
    }
}

// A cleaner of /tmp removes the channel FIFO while both ends hold it open.
// Nothing is lost until the poller is replaced: the new one makes the FIFO
// anew, and the board process must then read that one, not the old one that
// nobody writes to any more.
TEST_F(Attack, ChannelFifoRemovedUnderARunningBoardStillCarriesTheNextPollersFrames) {
    start(kSu);
    ASSERT_TRUE(serving(7, 3, 544, kServed)) << diag();
    const pid_t old = poller();  // found by the FIFO it writes: before the FIFO goes
    ASSERT_GT(old, 0);
    ASSERT_EQ(unlink(root_.path("tmp/fifo_chanel").c_str()), 0);
    ASSERT_EQ(kill(old, SIGKILL), 0);
    ASSERT_TRUE(wait_out("Modbus daemon ended, restarting")) << diag();
    EXPECT_TRUE(serving(7, 3, 544, kServed)) << "live values from the new poller\n" << diag();
}

}  // namespace
