// The supervisor's process list: which processes it sees by name, which of
// them are of its own root, and how it stops them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/platform.h"
#include "fake_clock.h"
#include "fake_process_table.h"
#include "monitor/process_list.h"
#include "scoped_root.h"

namespace {

using zt::args;
using zt::FakeProcess;

// ctime_r ends its text with a newline of its own, so the log test further down, which adds one
// more, expects a blank line after each entry. The text is in local time, which is why the
// expectation is computed here and not written out. ctime_r needs room for 26 bytes.
std::string ctime_text(time_t t) {
    char buf[32];
    return ctime_r(&t, buf);
}

// The platform as on the board (no ZRN_ROOT) for a while; the test's root comes back after.
class OnTheBoard {
public:
    // Needs ZRN_ROOT to be set, so a test root must already stand: a std::string cannot be built
    // from the null that getenv gives for an unset variable. The value is copied before unsetenv
    // takes it out of the environment, and plat::init() comes last so that it runs with the
    // variable gone.
    OnTheBoard() : saved_(getenv("ZRN_ROOT")) {
        unsetenv("ZRN_ROOT");
        plat::init();
    }
    // The same order as in the constructor: first the variable, then plat::init(). It runs at the
    // end of the inner block, so the next case builds its table under the test's root again.
    ~OnTheBoard() {
        setenv("ZRN_ROOT", saved_.c_str(), 1);
        plat::init();
    }
    // A copy would have a destructor too, and would bring the root back while the first object
    // still counts on its absence.
    OnTheBoard(const OnTheBoard&) = delete;
    OnTheBoard& operator=(const OnTheBoard&) = delete;

private:
    std::string saved_;
};

struct Seen {
    const char* what;
    // The rows fill it in this order: pid, command line, ZRN_ROOT in its environment (nullopt when
    // absent), program path and, where the case needs them, the kernel's name, the state and
    // whether the environment can be read.
    FakeProcess process;
    bool under_root;  // found by a supervisor of the test's root
    bool on_board;    // found by a supervisor that runs under no root
};

TEST(MonitorProcesses, SeesOnlyTheProcessesOfItsOwnRoot) {
    zt::ScopedRoot root;
    ASSERT_TRUE(root.bound());
    const std::string r = root.dir();
    const std::string app = r + "/app/";
    // The 25 x's push the pattern across the limit: "zrn_board" takes characters 26 to 34 of the
    // name, so the first 29 hold only "zrn_" of it and the search finds nothing.
    const std::string long_name = app + std::string(25, 'x') + "zrn_board_1.0.12";
    // Each row differs from a plain match in one respect, so a failure points to one rule. A
    // ZRN_ROOT in the environment decides first; the program path counts only when none is there,
    // which is why that row alone is found both under the root and on the board. The kernel's name
    // "zrn_board_1.0.1" is cut to 15 characters, the most that Linux keeps.
    const Seen cases[] = {
        {"board of this root", {100, args({app + "zrn_board_1.0.12", "-d"}), r, app + "zrn_board_1.0.12"}, true, false},
        {"root given with a trailing slash", {101, args({app + "zrn_board_1.0.12"}), r + "//", app + "x"}, true, false},
        {"board of another root", {102, args({"/tmp/other/zrn_board"}), "/tmp/other", "/tmp/other/zrn_board"}, false, false},
        {"board of no root", {103, args({"/opt/zrn/zrn_board_1.0.12"}), std::nullopt, "/opt/zrn/zrn_board_1.0.12"}, false, true},
        {"empty ZRN_ROOT is no root", {104, args({"/opt/zrn/zrn_board_1.0.12"}), "", "/opt/zrn/zrn_board_1.0.12"}, false, true},
        {"no root shown, program inside this root", {105, args({"zrn_board_1.0.12"}), std::nullopt, app + "zrn_board_1.0.12"}, true, true},
        {"another root, program inside this root", {106, args({app + "zrn_board_1.0.12"}), "/tmp/other", app + "zrn_board_1.0.12"}, false, false},
        {"zombie", {107, "", r, "", "zrn_board_1.0.1", 'Z'}, false, false},
        {"no command line: the kernel's name", {108, "", r, app + "zrn_board_1.0.12", "zrn_board_1.0.1"}, true, false},
        {"name beyond its 29 characters", {109, args({long_name}), r, long_name}, false, false},
        {"environment unreadable", {110, args({app + "zrn_board_1.0.12"}), r, app + "zrn_board_1.0.12", "sh", 'S', false}, false, false},
        {"other name", {111, args({app + "zrn_boar"}), r, app + "zrn_boar"}, false, false},
        {"name from the program path, blanks and all", {112, args({app + "my dir/zrn_board_1.0.12 '$(x)'"}), r, app + "y"}, true, false},
    };
    for (const Seen& c : cases) {
        // A new table for each case, holding one process, so that no earlier row can be the one
        // found.
        zt::FakeProcessTable table(root.path("proc-list"));
        table.add(c.process);
        const mon::Monitor monitor = table.monitor();
        // Zero means that no process matched.
        EXPECT_EQ(mon::get_process_pid(monitor, "zrn_board"), c.under_root ? c.process.pid : 0) << c.what;
        {
            OnTheBoard board;
            // The monitor is the one already asked under the root, so the answer has to follow the
            // platform's root at the time of the call.
            EXPECT_EQ(mon::get_process_pid(monitor, "zrn_board"), c.on_board ? c.process.pid : 0) << c.what << " (on the board)";
        }
    }
}

TEST(MonitorProcesses, FirstInPidOrderNeverItselfNorWhatIsNoPid) {
    zt::ScopedRoot root;
    ASSERT_TRUE(root.bound());
    const std::string app = root.app();
    zt::FakeProcessTable table(root.path("proc-list"));
    // Added out of order, with 9000 first, so that 250 can only come from the order of the pids
    // and not from that of the additions.
    for (pid_t pid : {9000, 250, 40000})
        table.add({pid, args({app + "zrn_monitor"}), root.dir(), app + "zrn_monitor"});
    // The test process plays the supervisor that asks. Its name and root match like the others',
    // so only its pid can rule it out.
    table.add({getpid(), args({app + "zrn_monitor"}), root.dir(), app + "zrn_monitor"});
    // Ten digits are more than a process id field holds.
    table.add({1234567890, args({app + "zrn_board_1.0.12"}), root.dir(), app + "zrn_board_1.0.12"});
    const mon::Monitor monitor = table.monitor();
    EXPECT_EQ(mon::get_process_pid(monitor, "zrn_monitor"), 250);
    // The one board in the table has the ten-digit pid, so passing over it leaves nothing to find.
    EXPECT_EQ(mon::get_process_pid(monitor, "zrn_board"), 0);
    EXPECT_EQ(mon::get_process_pid(monitor, "monitor"), 250) << "the name contains the pattern";
}

TEST(MonitorProcesses, KillAllModulesStopsEveryBoardOfThisRootAndLogsOneRestart) {
    zt::ScopedRoot root;
    ASSERT_TRUE(root.bound());
    const std::string app = root.app();
    zt::FakeClock clock(1700000000);
    zt::FakeProcessTable table(root.path("proc-list"));
    table.add({300, args({app + "zrn_board_1.0.12"}), root.dir(), app + "zrn_board_1.0.12"});
    // The poller that ends only at the second signal.
    FakeProcess stubborn{301, args({app + "zrn_board_1.0.12"}), root.dir(), app + "zrn_board_1.0.12"};
    // The first signal leaves it running, so one pass over the list is not enough: the stop has to
    // look again and signal 301 once more.
    stubborn.signals_to_end = 2;
    table.add(stubborn);
    table.add({302, args({"/tmp/other/zrn_board"}), "/tmp/other", "/tmp/other/zrn_board"});
    table.add({303, args({app + "zrn_monitor"}), root.dir(), app + "zrn_monitor"});
    mon::Monitor monitor = table.monitor();

    testing::internal::CaptureStdout();
    mon::kill_all_modules(monitor);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Command:  kill 300\nCommand:  kill 301\nCommand:  kill 301\n");
    const std::vector<std::pair<pid_t, int>> expected{{300, SIGTERM}, {301, SIGTERM}, {301, SIGTERM}};
    EXPECT_EQ(zt::FakeProcessTable::signalled(), expected);
    // Three signals, 300 once and 301 twice, make 3,000,000 us. The sleeps move the fake clock
    // too, which puts the first log entry at 1700000003.
    EXPECT_EQ(clock.slept_us(), 3'000'000) << "a second after each signal";
    EXPECT_TRUE(table.running(302)) << "another root's board";
    EXPECT_TRUE(table.running(303)) << "a supervisor is no board";
    EXPECT_EQ(monitor.iii, 1);

    // From 1700000003 to 1700000063, the time of the second log entry. The second call sends no
    // signal and so adds no sleep.
    clock.advance(60);
    mon::kill_all_modules(monitor);  // nothing left to stop: still a restart
    // The record runs on over both calls: still three entries means that the second call sent
    // none.
    EXPECT_EQ(zt::FakeProcessTable::signalled().size(), 3u);
    EXPECT_EQ(monitor.iii, 2);
    const std::string log = zt::read_file(root.path("etc/ZRN/temp_f_1"));
    EXPECT_EQ(log, "Restart zrn_board 1  " + ctime_text(1700000003) + "\n" + "Restart zrn_board 2  " + ctime_text(1700000063) + "\n");
}

TEST(MonitorProcesses, RestartLogIsNeverWrittenThroughALink) {
    zt::ScopedRoot root;
    ASSERT_TRUE(root.bound());
    zt::FakeClock clock(1700000000);
    zt::FakeProcessTable table(root.path("proc-list"));
    const std::string elsewhere = root.path("elsewhere");
    // The text put there beforehand shows both kinds of damage: an appended line would lengthen
    // it, and opening it for a fresh write would empty it.
    zt::write_file(elsewhere, "untouched\n");
    // The link is planted before the first restart, at the very path where the log is written.
    std::filesystem::create_symlink(elsewhere, root.path("etc/ZRN/temp_f_1"));
    mon::Monitor monitor = table.monitor();
    mon::kill_all_modules(monitor);
    EXPECT_EQ(monitor.iii, 1) << "counted even when the line cannot be written";
    EXPECT_EQ(zt::read_file(elsewhere), "untouched\n");
}

TEST(MonitorProcesses, KillAllInspectorsStopsTheOtherSupervisorsOfThisRootOnly) {
    zt::ScopedRoot root;
    ASSERT_TRUE(root.bound());
    const std::string app = root.app();
    zt::FakeClock clock(1700000000);
    zt::FakeProcessTable table(root.path("proc-list"));
    // The caller's own pid is in the table and is also passed as the one to spare; without that
    // exception the supervisor would stop itself.
    table.add({getpid(), args({app + "zrn_monitor"}), root.dir(), app + "zrn_monitor"});
    table.add({410, args({app + "zrn_monitor"}), root.dir(), app + "zrn_monitor"});
    table.add({411, args({"/tmp/other/zrn_monitor"}), "/tmp/other", "/tmp/other/zrn_monitor"});
    // With no ZRN_ROOT the program path decides, and /opt/zrn lies outside the test's root, so
    // this supervisor is not one of ours.
    table.add({412, args({"/opt/zrn/zrn_monitor"}), std::nullopt, "/opt/zrn/zrn_monitor"});
    table.add({413, args({app + "zrn_board_1.0.12"}), root.dir(), app + "zrn_board_1.0.12"});

    testing::internal::CaptureStdout();
    mon::Monitor monitor = table.monitor();
    mon::kill_all_inspectors(monitor, getpid());
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Command:  kill 410\n");
    const std::vector<std::pair<pid_t, int>> expected{{410, SIGTERM}};
    EXPECT_EQ(zt::FakeProcessTable::signalled(), expected);
    // The survivors are the caller, a supervisor of another root, one of no root, and a board of
    // this root, which has the right root but the wrong name.
    for (pid_t survivor : {getpid(), 411, 412, 413}) EXPECT_TRUE(table.running(survivor)) << survivor;
}

}  // namespace
