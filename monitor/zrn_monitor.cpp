// zrn_monitor: keeps zrn_board running. Starts the chosen (or newest
// installed) board program, reboots the board when its heartbeat stalls, and
// keeps the event logs within their space.
#include <syslog.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>

#include "common/cli.h"
#include "common/config_file.h"
#include "common/platform.h"
#include "monitor/monitor_process.h"
#include "monitor/process_list.h"
#include "monitor/program_choice.h"
#include "monitor/startup.h"
#include "monitor/watch.h"

namespace {

// The supervisor stops only for a failure, and says so with its status, so
// that systemd shows the unit failed and starts it again.
constexpr int SUPERVISOR_FAILED = 1;

constexpr cli::About ABOUT = {
    "zrn_monitor",
    "[zrn_board_<version>]",
    "Starts the newest installed zrn_board_<version> of its own directory, or the\n"
    "one named, after stopping every other supervisor and board program; reboots\n"
    "the board when the board's heartbeat stops changing.\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n",
};

int stop_failed(const char* why) {
    plat::syslog_line(LOG_ERR, why);
    return SUPERVISOR_FAILED;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Asked about itself, the supervisor answers before it makes its FIFO or
    // stops a single process: on a live board a question must cost nothing.
    const cli::Ask ask = cli::probe(argc, argv, {});
    if (ask != cli::Ask::Run) return cli::answer(ask, ABOUT);
    // Whole lines wherever the output goes: a pipe, a file, the journal.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A starter that left SIGCHLD ignored would have the kernel collect the
    // supervisor's children at once, and a child's pid could then be another
    // process's by the time the supervisor stops it.
    signal(SIGCHLD, SIG_DFL);
    if (!plat::init()) return 1;
    plat::set_syslog_name("zrn_monitor");
    // Only the log level: the board names the file's problems, and
    // zrn_board --check-config checks it.
    plat::set_syslog_level(conf::load().config.log_level);

    mon::Monitor monitor;
    const std::string home = mon::monitor_home(argc > 0 ? argv[0] : nullptr);
    printf("ZRN_monitor is running...\n");
    if (!mon::open_monitor_fifo(monitor)) {
        printf("Error while FIFO creating\n");
        return stop_failed("Error while FIFO creating: the supervisor stops");
    }
    mon::kill_all_inspectors(monitor, getpid());

    mon::FileName program{};
    const mon::Choice choice = mon::choose_program(monitor, argc, argv, home, program);
    if (choice == mon::Choice::Nothing) return stop_failed("No zrn_board program to run: the supervisor stops");
    if (choice == mon::Choice::Named) mon::kill_all_modules(monitor);

    // kill_all_modules stops every board process it can; one it cannot stop is
    // found by the start wait and watched, and the stalled heartbeat ends in
    // the reboot that clears it.
    if (mon::get_process_pid(monitor, "zrn_board") != 0) mon::kill_all_modules(monitor);
    if (!mon::start_wait(monitor)) mon::start_program(home, program);

    plat::notify("READY=1");
    mon::WatchState state;
    mon::watch_loop(monitor, state, home);
}
