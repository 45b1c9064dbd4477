// What of the board process's state the modules below the jobs still read
// (the clock's trust, the clock source, the board message, the LED line, the
// log compression, the longest silence); the rest is its jobs' BoardProcess.
// The poller and the archive process inherit a copy at their fork and never
// look at it again; nothing here is shared between processes.
#pragma once

#include <sys/sysinfo.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/board_message.h"

// --- start-up and the board message ------------------------------------

extern uint16_t incorrect_time_flag;  // 1 while the clock is not yet trusted
extern int32_t retNportpin;         // the status LED's GPIO line





extern pid_t log_file_process_pid;  // a log compression still to collect, or 0

// Everything above back to its value at program start.
void board_state_reset();
