// The event log in trouble: a directory that cannot hold it, a file that
// fills up and is set aside, archives already there, a copy left half-made,
// and things planted at its names by whoever can write beside the program: a
// FIFO swapped in for the month's log, symlinks at the month's log and named
// like an old one. None may hold the board's loop, nor have it write to or
// copy out a file elsewhere with its own rights.
#include <regex>

#include "pad.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZRN_FAULTS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZRN_FAULTS_ASAN 1
#endif
#endif

namespace {

using namespace zf;

const std::vector<std::string> kSu = online_su();
const Words kServed = su_values(3, 544, 2);
constexpr size_t kPrefill = 5200000;  // past the size at which the log is set aside

std::string gunzip(const std::string& path) {
    zt::Process gz("/usr/bin/gzip", {"-dc", path}, "/", "/");
    return gz.wait_exit(20000) == 0 ? gz.out() : std::string("(not a gzip file)");
}

class Logs : public Pad {
protected:
    std::string sys_logs() const { return root_.app() + "SYS_LOGS/"; }

    // A current log just past the limit, before the board starts.
    std::string prefill() const {
        std::string text;
        text.reserve(kPrefill);
        for (int line = 0; text.size() < kPrefill; ++line) {
            char l[64];
            snprintf(l, sizeof l, "filler line %07d of an old log, written before the start\n", line);
            text += l;
        }
        zt::write_file(log_path(), text);
        return text;
    }
    // Files of SYS_LOGS set aside by size (csYYMMDDhhmm) with this extension.
    std::vector<std::string> set_aside(const std::string& ext) const {
        std::vector<std::string> names;
        const std::regex form(R"(cs\d{10}\.)" + ext);
        for (const auto& e : fs::directory_iterator(sys_logs()))
            if (std::regex_match(e.path().filename().string(), form)) names.push_back(e.path().filename());
        return names;
    }
    bool wait_set_aside(int timeout_ms) const {
        return zt::eventually([&] { return set_aside("gz").size() == 1 && set_aside("log").empty(); }, timeout_ms);
    }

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

TEST_F(Logs, MinuteStepStillWatchesTheScadaLineWhenTheLogCannotBeOpened) {
    reboot_expected_ = true;
    start(kSu, fast_clock(60));
    // A request answered arms the watchdog for SCADA silence.
    ASSERT_TRUE(serving(7, 3, 544, su_values(3, 544, 2))) << diag();
    fs::rename(root_.app() + "SYS_LOGS", root_.app() + "SYS_LOGS.moved");
    zt::write_file(root_.app() + "SYS_LOGS", "a file where the log directory was\n");
    heartbeats();
    int minutes = 0;
    ASSERT_TRUE(zt::eventually([&] {
        minutes += static_cast<int>(heartbeats().size());
        return !root_.calls("reboot").empty();
    }, 90000)) << diag();
    EXPECT_GE(minutes, 9) << "nine silent minutes before the reboot";
    EXPECT_NE(out().find("ASU TP lose connection"), std::string::npos) << diag();
}

// Under valgrind in an ordinary build; the ASan build checks itself. An
// emulated board (the armhf programs under qemu) runs without valgrind, which
// cannot look into the emulator: the set-aside is checked, the memory is not.
TEST_F(Logs, FullLogIsSetAsideCompressedAndStartedAfreshWithoutABadMemoryAccess) {
    const std::string old = prefill();
#ifndef ZRN_FAULTS_ASAN
    const bool valgrind = !zt::emulated();
    if (valgrind)
        board_wrapper_ = {"/usr/bin/valgrind", "--tool=memcheck", "--trace-children=no",
                          "--log-file=" + root_.path("valgrind.%p.log")};
#endif
    start(kSu);
    ASSERT_TRUE(wait_set_aside(120000)) << diag();
    const std::string gz = set_aside("gz").front();
    EXPECT_EQ(gz.substr(0, 6), log_name().substr(0, 6)) << gz;
    const std::string copy = gunzip(sys_logs() + gz);
    EXPECT_EQ(copy.compare(0, old.size(), old), 0) << "the set-aside copy begins with the full log";
    ASSERT_TRUE(zt::exists(log_path())) << "a new current log";
    EXPECT_LT(zt::read_file(log_path()).size(), 100000u);

#ifdef ZRN_FAULTS_ASAN
    EXPECT_EQ(board_->err().find("AddressSanitizer"), std::string::npos) << board_->err();
#else
    if (!valgrind) return;
    const std::string report = zt::read_file(root_.path("valgrind." + std::to_string(board_->pid()) + ".log"));
    ASSERT_NE(report.find("Memcheck"), std::string::npos) << "valgrind ran the board";
    for (const char* bad : {"Invalid read", "Invalid write", "Invalid free", "Mismatched free"})
        EXPECT_EQ(report.find(bad), std::string::npos) << report;
#endif
}

TEST_F(Logs, PollersLinesReachTheCurrentLogAfterASetAside) {
    reboot_expected_ = true;
    prefill();
    start(kSu);
    ASSERT_TRUE(wait_set_aside(60000)) << diag();
    // A device line that refuses RS-485 mode: the poller's next transmit
    // fails, and the poller logs why it reboots.
    fs::remove(root_.path("dev/ttyS2"));
    fs::create_symlink("/dev/null", root_.path("dev/ttyS2"));
    ASSERT_TRUE(zt::eventually([&] { return !root_.calls("reboot").empty(); }, 30000)) << diag();
    EXPECT_NE(log().find("RS-485_1 initialization error"), std::string::npos) << log();
}

TEST_F(Logs, CompressionKeepsEveryArchiveAlreadyThereAndClearsAStaleCopy) {
    struct Case {
        std::string month;
        std::vector<std::string> archives;  // there before the start
        std::string expected;               // where the compressed log goes
    };
    const Case cases[] = {
        {"cs1303", {"cs1303.gz"}, "cs1303.1.gz"},
        {"cs1304", {"cs1304.gz", "cs1304.1.gz"}, "cs1304.2.gz"},
        {"cs1305", {"cs1305.gz", "cs1305.2.gz"}, "cs1305.1.gz"},
    };
    for (const Case& c : cases) {
        zt::write_file(sys_logs() + c.month + ".log", "the log of " + c.month + "\n");
        for (const auto& a : c.archives) zt::write_file(sys_logs() + a, "archive " + a + ", kept as it is\n");
    }
    // Left by a copy whose process is long gone (no process has this id).
    const std::string stale = sys_logs() + "cs1303.part2147483646";
    zt::write_file(stale, "half a copy");
    zt::write_file(log_path(), "");  // a new month, and the clock trusted
    start(kSu);

    ASSERT_TRUE(zt::eventually([&] {
        for (const Case& c : cases)
            if (zt::exists(sys_logs() + c.month + ".log")) return false;
        return true;
    }, 30000)) << "every old log compressed and removed\n" << diag();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.month);
        if (zt::eventually([&] { return zt::exists(sys_logs() + c.expected); }))
            EXPECT_EQ(gunzip(sys_logs() + c.expected), "the log of " + c.month + "\n");
        else
            ADD_FAILURE() << c.expected << " not written";
        for (const auto& a : c.archives) EXPECT_EQ(zt::read_file(sys_logs() + a), "archive " + a + ", kept as it is\n");
    }
    EXPECT_TRUE(zt::eventually([&] { return !zt::exists(stale); })) << "stale copy removed";
}

// The month's log is reopened every minute: a FIFO put in its place while the
// board runs must not stop the loop that answers the SCADA master.
TEST_F(Logs, MonthLogSwappedForAFifoWhileRunningLeavesTheLoopRunning) {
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
TEST_F(Logs, SymlinkAtTheMonthLogIsNotFollowed) {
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
TEST_F(Logs, SymlinkNamedLikeAnOldLogIsNotCopiedIntoAnArchive) {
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

}  // namespace
