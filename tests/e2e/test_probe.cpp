// Asking the three programs about themselves on a live board: with a board
// and its supervisor running under a simulation root (in a private PID
// namespace), --help, --version and an option nobody takes are answered at
// once, and the running programs are left exactly as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/cli.h"
#include "datagram_sink.h"
#include "monitor_rig.h"
#include "pid_namespace.h"
#include "process.h"
#include "pty.h"
#include "sim_root.h"
#include "sim_su.h"
#include "text.h"
#include "well_pad.h"

namespace {

using namespace zm;

// What the running board and supervisor are, as a probe could disturb it.
struct LiveBoard {
    pid_t monitor = 0;
    std::vector<pid_t> board;  // the board process, the poller, the archive process
    std::string restart_log;
    size_t starting_lines = 0;
    ino_t monitor_fifo = 0;
    bool operator==(const LiveBoard&) const = default;
};

struct Question {
    const char* program;  // the name it answers under
    const char* arg;
    int status;
};

TEST(AskingAboutAProgram, HelpVersionAndRefusalLeaveTheRunningBoardUntouched) {
    if (!zt::in_private_pid_namespace()) return;
    zt::SimRoot root;
    root.lay_out_board_hardware();
    const std::string app = root.app();
    const std::string board_exe = app + "zrn_board_" + cli::VERSION;
    install_board(root, board_exe);
    zt::Pty scada(root.path("dev/ttyS1"));
    zt::SimSu su(root, zt::online_su());
    ASSERT_TRUE(su.ready()) << su.process().err();
    zt::DatagramSink syslog(root.path("dev/log"));
    ASSERT_TRUE(syslog.bound());
    Started started;
    const std::string monitor_exe = root.install("zrn_monitor");
    const std::string hubwake_exe = root.install("hubwake");
    zt::Process monitor(monitor_exe, {}, app, root.dir());
    // The board's three processes, the poller polling the SU.
    ASSERT_TRUE(zt::eventually([&] { return running(board_exe).size() == 3; }, 30000)) << monitor.out();
    for (pid_t p : running(board_exe)) started.add(p);
    ASSERT_TRUE(zt::eventually([&] {
        const auto r = su.requests();
        return std::any_of(r.begin(), r.end(), [](const zt::SuRequest& q) { return q.bytes.size() > 1 && q.bytes[1] == 0x15 && q.answered(); });
    }, 30000)) << monitor.out();

    const auto look = [&] {
        LiveBoard now;
        now.monitor = ended(monitor.pid()) ? 0 : monitor.pid();
        now.board = running(board_exe);
        std::sort(now.board.begin(), now.board.end());
        now.restart_log = zt::read_file(root.path("etc/ZRN/temp_f_1"));
        now.starting_lines = syslog.with("]: Starting ").size();
        struct stat st {};
        if (stat(root.path("tmp/to_monitor_fifo").c_str(), &st) == 0) now.monitor_fifo = st.st_ino;
        return now;
    };
    const LiveBoard before = look();
    ASSERT_NE(before.monitor, 0);
    ASSERT_EQ(before.starting_lines, 1u);
    ASSERT_NE(before.monitor_fifo, 0u);

    const std::string version = cli::VERSION;
    const Question questions[] = {
        {"zrn_board", "--help", 0},    {"zrn_board", "--version", 0},   {"zrn_board", "--bogus", 2},
        {"zrn_monitor", "--help", 0},  {"zrn_monitor", "--version", 0}, {"zrn_monitor", "-x", 2},
        {"hubwake", "--help", 0},      {"hubwake", "--version", 0},     {"hubwake", "--pulse", 2},
    };
    for (const Question& q : questions) {
        SCOPED_TRACE(std::string(q.program) + " " + q.arg);
        const std::string name = q.program;
        const std::string exe = name == "zrn_board" ? board_exe : name == "zrn_monitor" ? monitor_exe : hubwake_exe;
        zt::Process asked(exe, {q.arg}, app, root.dir());
        ASSERT_EQ(asked.wait_exit(5000), q.status) << asked.out() << asked.err();
        const std::string usage = "Usage: " + name + " ";
        if (q.status == 2) {
            EXPECT_EQ(asked.out(), "");
            EXPECT_EQ(asked.err().rfind(usage, 0), 0u) << asked.err();
        } else if (std::string(q.arg) == "--version") {
            EXPECT_EQ(asked.out(), name + " " + version + "\n");
            EXPECT_EQ(asked.err(), "");
        } else {
            EXPECT_EQ(asked.out().rfind(usage, 0), 0u) << asked.out();
            EXPECT_EQ(asked.err(), "");
        }
    }
    EXPECT_EQ(look(), before) << monitor.out();
    EXPECT_EQ(killed(monitor.out()).size(), 0u) << monitor.out();
}

}  // namespace
