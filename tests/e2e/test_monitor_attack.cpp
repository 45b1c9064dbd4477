// zrn_monitor against field faults and hostile neighbours: the real program
// under a simulation root, inside a private PID namespace, with stand-ins for
// reboot and du and a faster wall clock so that watch cycles pass in seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "pid_namespace.h"
#include "process.h"
#include "sim_root.h"
#include "well_pad.h"

namespace fs = std::filesystem;

namespace {

constexpr double kRate = 100;  // a 200-s watch cycle in two seconds

// Also used to wait for a Raw process: between fork and execve the child still shows the test's
// own command line, so a matching path means that the new program is in place.
std::string argv0(pid_t pid) {
    const std::string cmdline = zt::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline.substr(0, cmdline.find('\0'));
}

// Alive and not a zombie.
bool alive(pid_t pid) {
    const std::string stat = zt::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    // The state letter stands two places after the last ')': in "12 (sleep) S 1" that is S. The
    // length check guards against a cut-off line, and a process that is gone has no ')' and counts
    // as not alive.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// One entry for each complete kill line, repeats included, so the size tells how often the
// supervisor tried.
std::vector<pid_t> killed(const std::string& out) {
    std::vector<pid_t> pids;
    const std::regex line("Command:  kill ([0-9]+)\n");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        pids.push_back(std::stoi((*it)[1]));
    return pids;
}

// Does not create the target's directory, which must exist already.
void copy_program(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
}

// A program file that runs as a board process of its root and takes no notice
// of SIGTERM.
void install_deaf_board(const std::string& path) {
    // An ignored signal stays ignored across exec, so the sleep that replaces the shell is deaf
    // too. The -a option gives it a first argument beginning with zrn_board_, in place of "sleep".
    zt::write_file(path, "#!/bin/bash\ntrap '' TERM\nexec -a zrn_board_deaf sleep 1000\n");
    fs::permissions(path, fs::perms::owner_all);
}

// Starts `exe` with exactly the environment `env` (repeated names and all),
// SIGTERM ignored when `deaf`. Killed when the test ends.
class Raw {
public:
    // Passes the entries to execve as they are, because setenv would not keep two entries with the
    // same name. The strings need to live only until execve has copied them in the child.
    Raw(const std::string& exe, const std::vector<std::string>& env, bool deaf) {
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            // SIG_IGN survives execve, whereas a handler function would be reset to the default.
            if (deaf) signal(SIGTERM, SIG_IGN);
            std::vector<char*> envp;
            for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            char* const argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("1000"), nullptr};
            execve(exe.c_str(), argv, envp.data());
            // Reached when execve fails. _exit skips the exit handlers and buffered output that
            // the child inherited from the test.
            _exit(127);
        }
    }
    ~Raw() {
        // If fork failed, pid_ is -1, and kill(-1, SIGKILL) would hit every process it may signal,
        // so the check is essential.
        if (pid_ > 0) kill(pid_, SIGKILL);
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST(MonitorAttack, StalledBoardThatIgnoresTermStillRebootsTheBoard) {
    if (!zt::in_private_pid_namespace()) return;
    zt::SimRoot root;
    root.add_standin("reboot");
    const std::string app = root.app();
    // This is the sole candidate, so the supervisor starts it itself. It then neither beats nor
    // obeys SIGTERM, and the supervisor must not stay stuck trying to stop it.
    install_deaf_board(app + "zrn_board_1.1.0");
    zt::Process monitor(root.install("zrn_monitor"), {}, app, root.dir(), zt::fast_clock(kRate));
    ASSERT_TRUE(monitor.wait_for_output("Command:  nohup ", 15000)) << monitor.out();
    // It never beats: three cycles, six seconds here, and the board must be
    // rebooted.
    EXPECT_TRUE(zt::eventually([&] { return !root.calls("reboot").empty(); }, 60000))
        << "no reboot; the supervisor is still trying to stop the board: " << killed(monitor.out()).size() << " kills";
}

TEST(MonitorAttack, BoardThatIgnoresTermDoesNotHoldTheStartForEver) {
    if (!zt::in_private_pid_namespace()) return;
    zt::SimRoot root;
    root.add_standin("reboot");
    const std::string app = root.app();
    copy_program("/bin/sleep", app + "zrn_board_1.0.0");
    copy_program("/bin/sleep", app + "zrn_board_1.1.0");
    // The ZRN_ROOT entry marks the process as belonging to this root, so the supervisor tries to
    // stop it before it starts version 1.1.0.
    Raw deaf(app + "zrn_board_1.0.0", {"ZRN_ROOT=" + root.dir()}, true);
    ASSERT_TRUE(zt::eventually([&] { return argv0(deaf.pid()) == app + "zrn_board_1.0.0"; }));
    zt::Process monitor(root.install("zrn_monitor"), {}, app, root.dir(), zt::fast_clock(kRate));
    // The blank after the name makes sure that the whole file name was matched.
    EXPECT_TRUE(monitor.wait_for_output("Command:  nohup " + app + "zrn_board_1.1.0 ", 60000))
        << killed(monitor.out()).size() << " kills and still no start";
}

// A runnable board is installed in each case, so falling back to it, or accepting a partial name,
// would show up as extra output.
TEST(MonitorAttack, ArgumentThatNamesNoFileEndsTheSupervisor) {
    if (!zt::in_private_pid_namespace()) return;
    struct Case {
        const char* what;
        std::string arg;
        bool in_working_directory_only;  // the file lies in the working directory,
                                         // not beside the supervisor
    };
    const Case cases[] = {
        {"the bare prefix of an installed name", "zrn_board", false},
        {"a version cut short", "zrn_board_1.0", false},
        {"a file of the working directory only", "zrn_board_7.7.7", true},
    };
    for (const Case& c : cases) {
        zt::SimRoot root;
        root.add_standin("reboot");
        const std::string app = root.app();
        copy_program("/bin/sleep", app + "zrn_board_1.0.0");
        const std::string elsewhere = root.path("elsewhere/");
        fs::create_directories(elsewhere);
        if (c.in_working_directory_only) copy_program("/bin/sleep", elsewhere + c.arg);
        // In the last case the supervisor runs in the other directory, where the named file can be
        // found by a relative path. It must still look beside its own program and report the file
        // missing.
        zt::Process monitor(root.install("zrn_monitor"), {c.arg}, c.in_working_directory_only ? elsewhere : app,
                            root.dir(), zt::fast_clock(kRate));
        EXPECT_EQ(monitor.wait_exit(15000), 1) << c.what << ": " << monitor.out();
        EXPECT_EQ(monitor.out(), "ZRN_monitor is running...\nCan't find file " + c.arg + "\n") << c.what;
    }
}

TEST(MonitorAttack, UnrunnableNewestDoesNotShadowARunnableProgram) {
    if (!zt::in_private_pid_namespace()) return;
    struct Case {
        const char* what;
        void (*make)(const std::string& path);
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0777), 0); }},
        {"a directory", [](const std::string& p) { fs::create_directory(p); }},
        {"a file not executable", [](const std::string& p) { zt::write_file(p, "half a copy"); }},
        {"a dangling link", [](const std::string& p) { fs::create_symlink("/nonexistent/zrn_board", p); }},
    };
    for (const Case& c : cases) {
        zt::SimRoot root;
        root.add_standin("reboot");
        const std::string app = root.app();
        copy_program("/bin/sleep", app + "zrn_board_1.0.0");
        // 9.9.9 is the highest version present, so a choice made by name alone would pick the
        // entry that cannot run.
        c.make(app + "zrn_board_9.9.9");
        zt::Process monitor(root.install("zrn_monitor"), {}, app, root.dir(), zt::fast_clock(kRate));
        ASSERT_TRUE(monitor.wait_for_output("Command:  nohup ", 15000)) << c.what << ": " << monitor.out();
        EXPECT_NE(monitor.out().find("Command:  nohup " + app + "zrn_board_1.0.0 > /dev/null 2>&1 &\n"),
                  std::string::npos)
            << c.what << " named zrn_board_9.9.9: " << monitor.out();
    }
}

TEST(MonitorAttack, ProcessOfAnotherRootSurvivesWhateverItsEnvironmentRepeats) {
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
    // Without these two waits the supervisor could look before the neighbours show their paths,
    // and the test would pass without having tried anything.
    ASSERT_TRUE(zt::eventually([&] { return argv0(board.pid()) == other.app() + "zrn_board_1.0.0"; }));
    ASSERT_TRUE(zt::eventually([&] { return argv0(supervisor.pid()) == other.app() + "zrn_monitor"; }));

    zt::Process monitor(root.install("zrn_monitor"), {}, app, root.dir(), zt::fast_clock(kRate));
    ASSERT_TRUE(monitor.wait_for_output("Command:  nohup ", 15000)) << monitor.out();
    EXPECT_TRUE(killed(monitor.out()).empty()) << monitor.out();
    EXPECT_TRUE(alive(board.pid()));
    EXPECT_TRUE(alive(supervisor.pid()));
}

TEST(MonitorAttack, HungDuDoesNotStopTheWatch) {
    if (!zt::in_private_pid_namespace()) return;
    zt::SimRoot root;
    root.add_standin("reboot");
    // A du that never answers, as on a flash that has stopped responding.
    root.add_standin("du", 0, "exec sleep 1000");
    const std::string app = root.app();
    copy_program("/bin/sleep", app + "zrn_board_1.0.0");
    zt::Process monitor(root.install("zrn_monitor"), {}, app, root.dir(), zt::fast_clock(kRate));
    // Nothing beats: cycle 3 reboots, cycle 4 asks du, cycle 6 must reboot again.
    ASSERT_TRUE(zt::eventually([&] { return root.calls("reboot").size() == 1; }, 20000)) << monitor.out();
    // Cycle 6 is due three cycles after the first reboot, 600 seconds on the supervisor's clock
    // and about six real ones. The limit of 80 seconds leaves ample room for giving up on du.
    EXPECT_TRUE(zt::eventually([&] { return root.calls("reboot").size() >= 2; }, 80000))
        << "the watch stopped at du: " << monitor.out();
}

}  // namespace
