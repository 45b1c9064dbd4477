// The supervisor's view of the running processes: found by name in the
// process list, stopped by pid, and only ever those of its own simulation root
// (on the board: those that run under no root).
#pragma once

#include <sys/types.h>

#include "monitor/monitor_process.h"

namespace mon {

// Seconds of SIGTERM, then of SIGKILL, before a process is given up on.
inline constexpr int TERM_TRIES = 5;
inline constexpr int KILL_TRIES = 10;
inline constexpr size_t PID_FIELD = 9;    // characters of a process id taken from the list
inline constexpr size_t NAME_FIELD = 29;  // characters of a process name taken from the list

// The processes are listed and signalled through the monitor's process table.

// The first process in pid order, other than this one and of this root, whose
// name contains `pattern`; 0 when there is none.
pid_t get_process_pid(const Monitor& monitor, const char* pattern);

// Stops every zrn_board process, then counts the restart (the monitor's iii)
// and logs it.
void kill_all_modules(Monitor& monitor);
// Stops every other zrn_monitor process.
void kill_all_inspectors(Monitor& monitor, pid_t own);

}  // namespace mon
