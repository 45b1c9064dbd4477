// Which program file zrn_monitor runs, end to end: the real program under a
// simulation root, inside a private PID namespace. It ends when there is
// nothing to run or the command line names no file beside it; a hostile name
// is started as that file or not at all, never through a shell; and a newest
// name that cannot run (a FIFO, a directory, a file not executable, a
// dangling link) does not shadow a program that can.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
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

TEST(MonitorChoice, EndsWhenThereIsNothingToRun) {
    if (!zt::in_private_pid_namespace()) return;
    struct Case {
        std::vector<std::string> args;
        bool installed;
        bool tmp_blocked;
        std::string out;
    };
    const std::string long_arg = "zrn_board_" + std::string(30, '1');
    const Case cases[] = {
        {{"zrn_board_9.9.9"}, true, false, "Can't find file zrn_board_9.9.9\n"},
        {{long_arg}, true, false, "Can't find file " + long_arg + "\n"},
        {{}, false, false, "Can't find files 'zrn_board'\n"},
        // One argument that names no board program counts as none (an option
        // is refused before this: see test_probe.cpp).
        {{"board"}, false, false, "Can't find files 'zrn_board'\n"},
        {{}, true, true, "Error while FIFO creating\n"},
    };
    for (const Case& c : cases) {
        zt::SimRoot root;
        const std::string app = root.app();
        const std::string monitor_exe = root.install("zrn_monitor");
        if (c.installed) {
            copy_program("/bin/sleep", app + "zrn_board_1.0.12");
            copy_program("/bin/sleep", app + long_arg + "2");
        }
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

// Three monitors run side by side, and each must either start the oddly named file itself or end.
// The traces of a shell would be a file called pwned, which the unusual name and the
// non-executable file's text would both create.
TEST(MonitorChoice, HostileFileNameStartsThatFileOrNothing) {
    if (!zt::in_private_pid_namespace()) return;
    // Holds a space, both kinds of quote, a semicolon, a command substitution and backticks, so
    // quoting the name in just one style would still let a shell break out of it.
    const std::string hostile = "zrn_board_2.0.0 ';\"$(touch pwned)`x`";
    // The name is 36 characters long; a longer variant must stay under 40.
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
    // Locals are destroyed in reverse order: started first, then the monitors, then the roots
    // whose directories they use. Keep the declarations in this order.
    std::vector<std::unique_ptr<zt::Process>> monitors;
    Started started;
    for (const Case& c : cases) {
        roots.push_back(std::make_unique<zt::SimRoot>());
        // The reference stays good while the vector grows, because the vector moves the pointers
        // and not the roots.
        zt::SimRoot& root = *roots.back();
        root.lay_out_board_hardware();
        if (c.executable)
            install_board(root, root.app() + hostile);
        else
            zt::write_file(root.app() + hostile, "touch pwned\n");
        monitors.push_back(std::make_unique<zt::Process>(root.install("zrn_monitor"), c.args, root.app(), root.dir()));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string app = roots[i]->app();
        // The monitor prints the name raw, without quotes or escapes, so the expected text is
        // plain concatenation.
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
            // The started board is not a child of this test, so its pids are handed over here for
            // cleanup.
            for (pid_t p : found) started.add(p);
            // Under an emulator the process's file is the emulator; its name is checked above.
            if (!zt::emulated()) {
                // The exe link names the file the kernel really executed, which a process cannot
                // fake by choosing its own argv[0].
                EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(found.front()) + "/exe"), app + hostile) << c.what;
            }
        }
        // A relative touch lands in the working directory of whichever shell ran it: the monitor's
        // is app, the test's own is current_path, and the root's top and "/" cover a shell that
        // changed directory.
        for (const std::string& d : {app, roots[i]->dir() + "/", fs::current_path().string() + "/", std::string("/")})
            EXPECT_FALSE(zt::exists(d + "pwned")) << c.what << " in " << d;
        // No board ran under these roots beforehand, so there was nothing to kill.
        EXPECT_TRUE(killed(monitors[i]->out()).empty()) << c.what << ": " << monitors[i]->out();
        const std::string log = zt::read_file(roots[i]->path("etc/ZRN/temp_f_1"));
        // The log depends on how the program was chosen: a bare start with nothing to stop leaves
        // it empty, while a name on the command line writes one line.
        if (c.args.empty())
            EXPECT_EQ(log, "") << c.what;
        else
            EXPECT_TRUE(std::regex_match(log, kRestartLine)) << c.what << ": one line even with nothing running";
    }
}

// A runnable zrn_board_1.0.0 is present in every case, so ending shows that the monitor neither
// completes a partial name nor falls back to the newest program.
TEST(MonitorChoice, ArgumentThatNamesNoFileEndsTheSupervisor) {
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
        // The file really exists where the monitor is started, so a lookup relative to the working
        // directory would find it and this case would fail.
        if (c.in_working_directory_only) copy_program("/bin/sleep", elsewhere + c.arg);
        zt::Process monitor(root.install("zrn_monitor"), {c.arg}, c.in_working_directory_only ? elsewhere : app,
                            root.dir(), zt::fast_clock(kRate));
        EXPECT_EQ(monitor.wait_exit(15000), 1) << c.what << ": " << monitor.out();
        EXPECT_EQ(monitor.out(), "ZRN_monitor is running...\nCan't find file " + c.arg + "\n") << c.what;
    }
}

TEST(MonitorChoice, UnrunnableNewestDoesNotShadowARunnableProgram) {
    if (!zt::in_private_pid_namespace()) return;
    struct Case {
        const char* what;
        // A plain function pointer suffices because the lambdas capture nothing. A failed ASSERT
        // inside one returns from that lambda alone, not from the test.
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
        // 9.9.9 outranks 1.0.0, so a choice made by version alone would pick the entry that cannot
        // run.
        c.make(app + "zrn_board_9.9.9");
        zt::Process monitor(root.install("zrn_monitor"), {}, app, root.dir(), zt::fast_clock(kRate));
        // Waiting for any start, not for the right one, lets a wrong choice show up in the next
        // check with its name instead of as a timeout.
        ASSERT_TRUE(monitor.wait_for_output("Command:  nohup ", 15000)) << c.what << ": " << monitor.out();
        EXPECT_NE(monitor.out().find("Command:  nohup " + app + "zrn_board_1.0.0 > /dev/null 2>&1 &\n"),
                  std::string::npos)
            << c.what << " named zrn_board_9.9.9: " << monitor.out();
    }
}

}  // namespace
