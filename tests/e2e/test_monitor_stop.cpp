// zrn_monitor stopping the board, as the board runs it: the real program
// under a simulation root, inside a private PID namespace, beside boards of
// its own root and processes of other roots that must be left alone, with a
// stand-in for reboot and a faster wall clock where watch cycles must pass in
// seconds. A board that takes no notice of SIGTERM must hold neither the
// start nor the reboot after a stalled heartbeat, and a process of another
// root must survive whatever its environment repeats.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "monitor_rig.h"
#include "pid_namespace.h"
#include "process.h"
#include "sim_root.h"
#include "text.h"
#include "well_pad.h"

namespace fs = std::filesystem;

namespace {

using namespace zm;

bool asleep(pid_t pid) { return proc_file(pid, "wchan").find("nanosleep") != std::string::npos; }

// Alive and not a zombie.
bool alive(pid_t pid) { return !ended(pid); }

// The monitor FIFO's far end, as the board holds it.
class BoardEnd {
public:
    explicit BoardEnd(const std::string& fifo) : fifo_(fifo) {}
    ~BoardEnd() {
        if (fd_ >= 0) close(fd_);
    }
    BoardEnd(const BoardEnd&) = delete;
    BoardEnd& operator=(const BoardEnd&) = delete;
    // Opens once the supervisor holds the read end.
    bool open_when_read() {
        return zt::eventually([&] { return (fd_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
    }
    bool beat() const {
        const unsigned char b[2] = {0x12, 0x34};
        return write(fd_, b, 2) == 2;
    }
    int queued() const {
        int n = -1;
        ioctl(fd_, FIONREAD, &n);
        return n;
    }

private:
    std::string fifo_;
    int fd_ = -1;
};

// A program file that runs as a board process of its root and takes no notice
// of SIGTERM.
void install_deaf_board(const std::string& path) {
    zt::write_file(path, "#!/bin/bash\ntrap '' TERM\nexec -a zrn_board_deaf sleep 1000\n");
    fs::permissions(path, fs::perms::owner_all);
}

// Starts `exe` with exactly the environment `env` (repeated names and all),
// SIGTERM ignored when `deaf`. Killed when the test ends.
class Raw {
public:
    Raw(const std::string& exe, const std::vector<std::string>& env, bool deaf) {
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            if (deaf) signal(SIGTERM, SIG_IGN);
            std::vector<char*> envp;
            for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            char* const argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("1000"), nullptr};
            execve(exe.c_str(), argv, envp.data());
            _exit(127);
        }
    }
    ~Raw() {
        if (pid_ > 0) kill(pid_, SIGKILL);
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST(MonitorStop, StopsTheRunningBoardAndStartsTheNewestAfterTheWait) {
    if (!zt::in_private_pid_namespace()) return;
    zt::SimRoot root;
    zt::SimRoot other;
    root.lay_out_board_hardware();
    const std::string app = root.app();
    const std::string monitor_exe = root.install("zrn_monitor");
    for (const char* v : {"1.0.12", "1.2.3", "1.10.0"}) install_board(root, app + "zrn_board_" + v);
    // Processes that look like the board's and the supervisor's but are not of this root.
    const std::string other_board = other.app() + "zrn_board_1.0.12";
    const std::string other_monitor = other.app() + "zrn_monitor";
    const std::string rootless_board = other.path("opt/zrn/zrn_board_1.0.12");
    for (const std::string& p : {other_board, other_monitor, rootless_board}) copy_program("/bin/sleep", p);
    Started started;
    zt::Process decoy_board(other_board, {"1000"}, other.app(), other.dir());
    zt::Process decoy_monitor(other_monitor, {"1000"}, other.app(), other.dir());
    zt::Process rootless(rootless_board, {"1000"}, other.app(), "");

    zt::Process board(app + "zrn_board_1.0.12", {}, app, root.dir());
    ASSERT_TRUE(board.wait_for_output("ZRN-01 is running...")) << board.out();
    zt::Process monitor(monitor_exe, {}, app, root.dir());

    const std::string restart_log = root.path("etc/ZRN/temp_f_1");
    ASSERT_TRUE(zt::eventually([&] { return zt::exists(restart_log); }, 15000)) << monitor.out();
    const auto logged = std::chrono::steady_clock::now();
    const std::string nohup = "Command:  nohup " + app + "zrn_board_1.10.0 > /dev/null 2>&1 &\n";
    ASSERT_TRUE(monitor.wait_for_output(nohup, 15000)) << monitor.out();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - logged).count();
    EXPECT_GE(waited, 7.9) << "ten looks, once a second, before the start";

    const std::string out = monitor.out();
    EXPECT_EQ(out.rfind("ZRN_monitor is running...\n", 0), 0u) << out;
    const std::vector<pid_t> stopped = killed(out);
    ASSERT_FALSE(stopped.empty()) << out;
    EXPECT_EQ(stopped.front(), board.pid()) << out;
    EXPECT_LT(out.find("Command:  kill"), out.find(nohup));
    EXPECT_TRUE(ended(board.pid()));
    for (const zt::Process* p : {&decoy_board, &decoy_monitor, &rootless}) {
        EXPECT_FALSE(ended(p->pid())) << "another root's process was stopped: " << argv0(p->pid());
        EXPECT_EQ(std::count(stopped.begin(), stopped.end(), p->pid()), 0) << out;
    }
    EXPECT_TRUE(std::regex_match(zt::read_file(restart_log), kRestartLine)) << zt::read_file(restart_log);

    std::vector<pid_t> newest;
    ASSERT_TRUE(zt::eventually([&] { return !(newest = running(app + "zrn_board_1.10.0")).empty(); }));
    for (pid_t p : newest) started.add(p);
    const pid_t first = newest.front();
    const auto fields = stat_fields(first);
    ASSERT_GE(fields.size(), 4u);
    EXPECT_EQ(fields[3], std::to_string(first)) << "a session of its own";
    EXPECT_NE(fields[1], std::to_string(monitor.pid())) << "not left a child of the supervisor";
    for (const char* fd : {"fd/0", "fd/1", "fd/2"})
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/" + fd), "/dev/null") << fd;
    const std::string env = proc_file(first, "environ");
    EXPECT_NE(env.find(std::string("ZRN_ROOT=") + root.dir() + '\0'), std::string::npos);
    // The board found its home from the path it was started by.
    EXPECT_TRUE(zt::eventually([&] { return fs::is_directory(app + "SYS_LOGS"); }));
    EXPECT_TRUE(running(app + "zrn_board_1.2.3").empty());
}

TEST(MonitorStop, AdoptsABoardStartedDuringTheWait) {
    if (!zt::in_private_pid_namespace()) return;
    zt::SimRoot root;
    const std::string app = root.app();
    const std::string monitor_exe = root.install("zrn_monitor");
    copy_program("/bin/sleep", app + "zrn_board_1.0.12");
    zt::Process monitor(monitor_exe, {}, app, root.dir());
    BoardEnd fifo(root.path("tmp/to_monitor_fifo"));
    ASSERT_TRUE(fifo.open_when_read()) << monitor.out();
    ASSERT_TRUE(fifo.beat());
    // Nothing to stop, so its first sleep is the start wait.
    ASSERT_TRUE(zt::eventually([&] { return asleep(monitor.pid()); })) << monitor.out();

    zt::Process someone_elses(app + "zrn_board_1.0.12", {"1000"}, app, root.dir());
    // The heartbeat is read only by the watch loop: the start wait is over.
    ASSERT_TRUE(zt::eventually([&] { return fifo.queued() == 0; }, 4000)) << monitor.out();
    const std::string out = monitor.out();
    EXPECT_EQ(out.rfind("ZRN_monitor is running...\n", 0), 0u) << out;
    EXPECT_EQ(out.find("Command:"), std::string::npos) << "nothing stopped, nothing started:\n" << out;
    EXPECT_FALSE(ended(someone_elses.pid()));
    EXPECT_FALSE(zt::exists(root.path("etc/ZRN/temp_f_1"))) << "nothing was stopped";
}

TEST(MonitorStop, StalledBoardThatIgnoresTermStillRebootsTheBoard) {
    if (!zt::in_private_pid_namespace()) return;
    zt::SimRoot root;
    root.add_standin("reboot");
    const std::string app = root.app();
    install_deaf_board(app + "zrn_board_1.1.0");
    zt::Process monitor(root.install("zrn_monitor"), {}, app, root.dir(), zt::fast_clock(kRate));
    ASSERT_TRUE(monitor.wait_for_output("Command:  nohup ", 15000)) << monitor.out();
    // It never beats: three cycles, six seconds here, and the board must be
    // rebooted.
    EXPECT_TRUE(zt::eventually([&] { return !root.calls("reboot").empty(); }, 60000))
        << "no reboot; the supervisor is still trying to stop the board: " << killed(monitor.out()).size() << " kills";
}

TEST(MonitorStop, BoardThatIgnoresTermDoesNotHoldTheStartForEver) {
    if (!zt::in_private_pid_namespace()) return;
    zt::SimRoot root;
    root.add_standin("reboot");
    const std::string app = root.app();
    copy_program("/bin/sleep", app + "zrn_board_1.0.0");
    copy_program("/bin/sleep", app + "zrn_board_1.1.0");
    Raw deaf(app + "zrn_board_1.0.0", {"ZRN_ROOT=" + root.dir()}, true);
    ASSERT_TRUE(zt::eventually([&] { return argv0(deaf.pid()) == app + "zrn_board_1.0.0"; }));
    zt::Process monitor(root.install("zrn_monitor"), {}, app, root.dir(), zt::fast_clock(kRate));
    EXPECT_TRUE(monitor.wait_for_output("Command:  nohup " + app + "zrn_board_1.1.0 ", 60000))
        << killed(monitor.out()).size() << " kills and still no start";
}

TEST(MonitorStop, ProcessOfAnotherRootSurvivesWhateverItsEnvironmentRepeats) {
    if (!zt::in_private_pid_namespace()) return;
    zt::SimRoot root;
    zt::SimRoot other;
    root.add_standin("reboot");
    const std::string app = root.app();
    copy_program("/bin/sleep", app + "zrn_board_1.0.0");
    copy_program("/bin/sleep", other.app() + "zrn_board_1.0.0");
    copy_program("/bin/sleep", other.app() + "zrn_monitor");
    // Their own root is the first entry (what getenv gives them); a second
    // entry names this root.
    const std::vector<std::string> env{"ZRN_ROOT=" + other.dir(), "ZRN_ROOT=" + root.dir()};
    Raw board(other.app() + "zrn_board_1.0.0", env, false);
    Raw supervisor(other.app() + "zrn_monitor", env, false);
    ASSERT_TRUE(zt::eventually([&] { return argv0(board.pid()) == other.app() + "zrn_board_1.0.0"; }));
    ASSERT_TRUE(zt::eventually([&] { return argv0(supervisor.pid()) == other.app() + "zrn_monitor"; }));

    zt::Process monitor(root.install("zrn_monitor"), {}, app, root.dir(), zt::fast_clock(kRate));
    ASSERT_TRUE(monitor.wait_for_output("Command:  nohup ", 15000)) << monitor.out();
    EXPECT_TRUE(killed(monitor.out()).empty()) << monitor.out();
    EXPECT_TRUE(alive(board.pid()));
    EXPECT_TRUE(alive(supervisor.pid()));
}

}  // namespace
