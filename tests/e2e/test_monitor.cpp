// zrn_monitor as the board runs it: the real program under a simulation root,
// inside a private PID namespace, beside boards of its own root and processes
// of other roots that must be left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pid_namespace.h"
#include "process.h"
#include "sim_root.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// The tests start the supervisor and processes around it, then compare three views of what
// happened: the Command lines it printed, the processes /proc shows, and the files under the
// simulation root. The helpers read /proc afresh at each call, so a change that takes time is
// polled with zt::eventually. Boards the supervisor starts are not the test's children, so their
// pids go into a Started object that kills them at the end. Roots are declared before the
// processes that use them, because locals are destroyed in reverse order.
std::string proc_file(pid_t pid, const char* what) { return zt::read_file("/proc/" + std::to_string(pid) + "/" + what); }

// The path a process was started by (its first argument).
std::string argv0(pid_t pid) {
    // Arguments in cmdline are separated by NUL bytes. A zombie's cmdline is empty, which gives an
    // empty path that matches no program.
    const std::string cmdline = proc_file(pid, "cmdline");
    return cmdline.substr(0, cmdline.find('\0'));
}

// "pid (comm) S ppid pgrp session ...": the fields after the name.
std::vector<std::string> stat_fields(pid_t pid) {
    const std::string stat = proc_file(pid, "stat");
    // The name may itself hold blanks and parentheses, so the last ')' is the one that closes it:
    // in "12 (a) b) S 1" the fields start at S.
    const size_t close = stat.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream in(stat.substr(close + 2));
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
}

// A killed child stays in /proc as a zombie until its parent reaps it. The test is the parent of
// the boards it starts itself, so state Z has to count as ended.
bool ended(pid_t pid) {
    const auto f = stat_fields(pid);
    return f.empty() || f[0] == "Z";
}

// wchan names the kernel function a process is blocked in, so this tells a supervisor waiting in a
// timed sleep from one still at work.
bool asleep(pid_t pid) { return proc_file(pid, "wchan").find("nanosleep") != std::string::npos; }

// Live processes started by exactly this path.
std::vector<pid_t> running(const std::string& path) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        // /proc also holds entries such as "self" and "meminfo", on which stoi would throw.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (argv0(pid) == path && !ended(pid)) found.push_back(pid);
    }
    return found;
}

// The newline in the pattern keeps a line that is still being written from counting: "Command:
// kill 12" may yet become 123. A pid appears once per kill line, so one process can be listed
// several times.
std::vector<pid_t> killed(const std::string& out) {
    std::vector<pid_t> pids;
    const std::regex line("Command:  kill ([0-9]+)\n");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) pids.push_back(std::stoi((*it)[1]));
    return pids;
}

void copy_program(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // The mode is replaced, not added to, so the copy is executable whatever the source's mode
    // was.
    fs::permissions(to, fs::perms::owner_all);
}

// The board under test at `to`, as an installer would put it there.
void install_board(const zt::SimRoot& root, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    root.install_as("zrn_board", to);
    fs::permissions(to, fs::perms::owner_all);
}
// The date has the form ctime gives, with a one-digit day padded by a blank. It is used with
// regex_match, which must cover the whole file, so a second restart line would fail the test.
const std::regex kRestartLine("Restart zrn_board 1  [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\n\n");

// What the test's supervisors started goes before the roots do.
class Started {
public:
    // SIGKILL cannot be ignored, so nothing started here outlives the test. Declare the object
    // after the roots, or their directories would go first.
    ~Started() {
        for (pid_t p : pids_) kill(p, SIGKILL);
    }
    void add(pid_t p) { pids_.push_back(p); }

private:
    std::vector<pid_t> pids_;
};

// The monitor FIFO's far end, as the board holds it.
class BoardEnd {
public:
    explicit BoardEnd(const std::string& fifo) : fifo_(fifo) {}
    ~BoardEnd() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor a second time.
    BoardEnd(const BoardEnd&) = delete;
    BoardEnd& operator=(const BoardEnd&) = delete;
    // Opens once the supervisor holds the read end.
    bool open_when_read() {
        // A non-blocking open for writing fails on a FIFO without a reader, and also before the
        // FIFO exists. Retrying until it succeeds therefore proves that the supervisor has created
        // it and is holding the read end.
        return zt::eventually([&] { return (fd_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
    }
    bool beat() const {
        const unsigned char b[2] = {0x12, 0x34};
        return write(fd_, b, 2) == 2;
    }
    // Counts the bytes written but not yet read. If the ioctl fails, n stays -1, so a failure is
    // not taken for an empty FIFO.
    int queued() const {
        int n = -1;
        ioctl(fd_, FIONREAD, &n);
        return n;
    }

private:
    std::string fifo_;
    int fd_ = -1;
};

// A real board of the oldest version runs first, then the supervisor starts beside it. The test
// follows the order of events: the restart log appears, the wait passes, the newest version is
// started, and the decoys are still alive.
TEST(Monitor, StopsTheRunningBoardAndStartsTheNewestAfterTheWait) {
    // The rest must run inside the private namespace, because running() searches the whole of
    // /proc and would otherwise see processes that do not belong to the test.
    if (!zt::in_private_pid_namespace()) return;
    zt::SimRoot root;
    zt::SimRoot other;
    root.lay_out_board_hardware();
    const std::string app = root.app();
    const std::string monitor_exe = root.install("zrn_monitor");
    // Version 1.10.0 is the newest by number but sorts before 1.2.3 as text, so a plain comparison
    // of names would start the wrong board.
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
    // The clock starts when the test notices the log, a little after it was written, so the
    // measured time can fall short of the real wait. Ten looks a second apart span about nine
    // seconds, and the bound of 7.9 leaves room for that delay.
    const auto logged = std::chrono::steady_clock::now();
    const std::string nohup = "Command:  nohup " + app + "zrn_board_1.10.0 > /dev/null 2>&1 &\n";
    ASSERT_TRUE(monitor.wait_for_output(nohup, 15000)) << monitor.out();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - logged).count();
    EXPECT_GE(waited, 7.9) << "ten looks, once a second, before the start";

    const std::string out = monitor.out();
    EXPECT_EQ(out.rfind("ZRN_monitor is running...\n", 0), 0u) << out;
    const std::vector<pid_t> stopped = killed(out);
    ASSERT_FALSE(stopped.empty()) << out;
    // Later entries may repeat, as a slow board can be told to stop more than once, but the first
    // kill has to be for the running board.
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
    // Field 3 is the session and field 1 the parent. A session id equal to the process's own pid
    // means that it leads its session.
    EXPECT_EQ(fields[3], std::to_string(first)) << "a session of its own";
    EXPECT_NE(fields[1], std::to_string(monitor.pid())) << "not left a child of the supervisor";
    for (const char* fd : {"fd/0", "fd/1", "fd/2"})
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/" + fd), "/dev/null") << fd;
    const std::string env = proc_file(first, "environ");
    // Entries in environ end with a NUL. Including it in the search keeps a longer path that
    // merely begins with this root from matching.
    EXPECT_NE(env.find(std::string("ZRN_ROOT=") + root.dir() + '\0'), std::string::npos);
    // The board found its home from the path it was started by.
    EXPECT_TRUE(zt::eventually([&] { return fs::is_directory(app + "SYS_LOGS"); }));
    EXPECT_TRUE(running(app + "zrn_board_1.2.3").empty());
}

// The supervisor finds nothing to stop and begins its start wait. A board that appears during that
// wait must be taken over, with no kill and no second start.
TEST(Monitor, AdoptsABoardStartedDuringTheWait) {
    if (!zt::in_private_pid_namespace()) return;
    zt::SimRoot root;
    const std::string app = root.app();
    const std::string monitor_exe = root.install("zrn_monitor");
    copy_program("/bin/sleep", app + "zrn_board_1.0.12");
    zt::Process monitor(monitor_exe, {}, app, root.dir());
    BoardEnd fifo(root.path("tmp/to_monitor_fifo"));
    ASSERT_TRUE(fifo.open_when_read()) << monitor.out();
    // The beat is queued before the wait, so its two bytes stay in the FIFO as a marker until the
    // watch loop reads them.
    ASSERT_TRUE(fifo.beat());
    // Nothing to stop, so its first sleep is the start wait.
    ASSERT_TRUE(zt::eventually([&] { return asleep(monitor.pid()); })) << monitor.out();

    // This must come after the supervisor is asleep: a board already running at its first look
    // would be one to stop, not one to adopt.
    zt::Process someone_elses(app + "zrn_board_1.0.12", {"1000"}, app, root.dir());
    // The heartbeat is read only by the watch loop: the start wait is over.
    ASSERT_TRUE(zt::eventually([&] { return fifo.queued() == 0; }, 4000)) << monitor.out();
    const std::string out = monitor.out();
    EXPECT_EQ(out.rfind("ZRN_monitor is running...\n", 0), 0u) << out;
    EXPECT_EQ(out.find("Command:"), std::string::npos) << "nothing stopped, nothing started:\n" << out;
    EXPECT_FALSE(ended(someone_elses.pid()));
    EXPECT_FALSE(zt::exists(root.path("etc/ZRN/temp_f_1"))) << "nothing was stopped";
}

// Each case must end with status 1 and exactly the greeting and one message. Comparing the whole
// output also rules out any Command line.
TEST(Monitor, EndsWhenThereIsNothingToRun) {
    if (!zt::in_private_pid_namespace()) return;
    struct Case {
        std::vector<std::string> args;
        bool installed;
        bool tmp_blocked;
        std::string out;
    };
    // The prefix has 10 characters, so the argument has 40. The installed file has one more, a 2
    // at the end.
    const std::string long_arg = "zrn_board_" + std::string(30, '1');
    const Case cases[] = {
        {{"zrn_board_9.9.9"}, true, false, "Can't find file zrn_board_9.9.9\n"},
        {{long_arg}, true, false, "Can't find file " + long_arg + "\n"},
        {{}, false, false, "Can't find files 'zrn_board'\n"},
        {{"-d"}, false, false, "Can't find files 'zrn_board'\n"},
        {{}, true, true, "Error while FIFO creating\n"},
    };
    for (const Case& c : cases) {
        zt::SimRoot root;
        const std::string app = root.app();
        const std::string monitor_exe = root.install("zrn_monitor");
        if (c.installed) {
            copy_program("/bin/sleep", app + "zrn_board_1.0.12");
            // The long argument is the beginning of this file's name, so a comparison that stopped
            // after 40 characters would wrongly find it.
            copy_program("/bin/sleep", app + long_arg + "2");
        }
        // With a plain file where the tmp directory should be, the FIFO cannot be created, even by
        // root.
        if (c.tmp_blocked) {
            fs::remove_all(root.path("tmp"));
            zt::write_file(root.path("tmp"), "");
        }
        zt::Process monitor(monitor_exe, c.args, app, root.dir());
        EXPECT_EQ(monitor.wait_exit(), 1) << c.out;
        EXPECT_EQ(monitor.out(), "ZRN_monitor is running...\n" + c.out);
        EXPECT_FALSE(zt::exists(root.path("etc/ZRN/temp_f_1"))) << c.out;
    }
}

TEST(Monitor, HostileFileNameStartsThatFileOrNothing) {
    if (!zt::in_private_pid_namespace()) return;
    // The name mixes a blank, quotes, a semicolon and two forms of command substitution, so a
    // shell that read it unquoted would leave a file called pwned. It has 36 characters, under the
    // limit checked next.
    const std::string hostile = "zrn_board_2.0.0 ';\"$(touch pwned)`x`";
    ASSERT_LT(hostile.size(), 40u);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool executable;
    };
    const Case cases[] = {
        {"the newest installed", {}, true},
        {"named on the command line", {hostile}, true},
        // Not executable: no candidate at all, so the supervisor ends.
        {"not a program", {}, false},
    };
    // All at once, each under its own root: none may touch another's processes.
    std::vector<std::unique_ptr<zt::SimRoot>> roots;
    // Declared after the roots, so the supervisors are destroyed while their directories still
    // exist. Started comes last and so goes first.
    std::vector<std::unique_ptr<zt::Process>> monitors;
    Started started;
    for (const Case& c : cases) {
        roots.push_back(std::make_unique<zt::SimRoot>());
        zt::SimRoot& root = *roots.back();
        root.lay_out_board_hardware();
        if (c.executable)
            install_board(root, root.app() + hostile);
        else
            zt::write_file(root.app() + hostile, "touch pwned\n");
        monitors.push_back(std::make_unique<zt::Process>(root.install("zrn_monitor"), c.args, root.app(), root.dir()));
    }
    // Results are gathered only after every supervisor is up, so the three have run side by side.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string app = roots[i]->app();
        const std::string nohup = "Command:  nohup " + app + hostile + " > /dev/null 2>&1 &\n";
        std::vector<pid_t> found;
        if (!c.executable) {
            EXPECT_EQ(monitors[i]->wait_exit(20000), 1) << c.what << ": " << monitors[i]->out();
            EXPECT_NE(monitors[i]->out().find("Can't find files 'zrn_board'\n"), std::string::npos) << monitors[i]->out();
            EXPECT_EQ(monitors[i]->out().find("Command:  nohup"), std::string::npos) << monitors[i]->out();
            EXPECT_TRUE(running(app + hostile).empty()) << c.what;
        } else {
            ASSERT_TRUE(monitors[i]->wait_for_output(nohup, 20000)) << c.what << ": " << monitors[i]->out();
            // A shell given the name would have run its $(...) before the program.
            ASSERT_TRUE(zt::eventually([&] { return !(found = running(app + hostile)).empty(); })) << c.what;
            for (pid_t p : found) started.add(p);
            // Under an emulator the process's file is the emulator; its name is checked above.
            if (!zt::emulated()) {
                EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(found.front()) + "/exe"), app + hostile) << c.what;
            }
        }
        // The touch names a relative path, so its file would land in the working directory of
        // whatever shell ran it. The likely ones are all searched.
        for (const std::string& d : {app, roots[i]->dir() + "/", fs::current_path().string() + "/", std::string("/")})
            EXPECT_FALSE(zt::exists(d + "pwned")) << c.what << " in " << d;
        EXPECT_TRUE(killed(monitors[i]->out()).empty()) << c.what << ": " << monitors[i]->out();
        const std::string log = zt::read_file(roots[i]->path("etc/ZRN/temp_f_1"));
        // With no argument and nothing to stop, no restart is logged. A program named on the
        // command line is logged as a restart even then.
        if (c.args.empty())
            EXPECT_EQ(log, "") << c.what;
        else
            EXPECT_TRUE(std::regex_match(log, kRestartLine)) << c.what << ": one line even with nothing running";
    }
}

}  // namespace
