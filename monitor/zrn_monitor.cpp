// zrn_monitor: keeps zrn_board running. Starts the chosen (or newest
// installed) board program, reboots the board when its heartbeat stalls, and
// keeps the event logs within their space.
#include <unistd.h>

#include <csignal>

#include <cstdio>

#include "platform.h"
#include "process_list.h"
#include "program_choice.h"
#include "startup.h"
#include "watch.h"

int main(int argc, char* argv[]) {
    // Whole lines wherever the output goes: a pipe, a file, the journal.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A starter that left SIGCHLD ignored would have the kernel collect the
    // supervisor's children at once, and a child's pid could then be another
    // process's by the time the supervisor stops it.
    signal(SIGCHLD, SIG_DFL);
    if (plat::init() != 0) return 1;

    const std::string home = mon::monitor_home(argc > 0 ? argv[0] : nullptr);
    printf("ZRN_monitor is running...\n");
    if (!mon::open_monitor_fifo()) {
        printf("Error while FIFO creating\n");
        return 0;
    }
    mon::kill_all_inspectors(getpid());

    mon::FileName program{};
    const mon::Choice choice = mon::choose_program(argc, argv, home, program);
    if (choice == mon::Choice::Nothing) return 0;
    if (choice == mon::Choice::Named) mon::kill_all_modules();

    // kill_all_modules stops every board process it can; one it cannot stop is
    // found by the start wait and watched, and the stalled heartbeat ends in
    // the reboot that clears it.
    if (mon::get_process_pid("zrn_board") != 0) mon::kill_all_modules();
    if (!mon::start_wait()) mon::start_program(home, program);

    mon::WatchState state;
    mon::watch_loop(state, home);
}
