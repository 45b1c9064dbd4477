// The supervisor's start: where it lives, the wait for a board someone else
// starts, and the start of the chosen program file.
#pragma once

#include <ctime>
#include <string>

#include "monitor/monitor_process.h"

namespace mon {

inline constexpr int START_LOOKS = 10;      // looks for a running board, one a second
inline constexpr long START_SETTLE_S = 3;   // after starting the program

// The directory part of the path the supervisor was started by, ending in
// '/'; empty when it was started from the working directory. Kept whole: a
// shortened directory would name other files.
std::string monitor_home(const char* argv0);

// Sleeps in short steps until `period` seconds of the system clock have
// passed since `start`, so that a faster clock shortens the wait. A clock set
// back meanwhile (the board sets it from the SU's) counts as no time passing,
// never as the whole jump to be waited out again. A clock set forward ends at
// most the one wait it falls into: one early look at the heartbeat, which
// alone never makes the three missed cycles of a reboot. The monitor's wait step, if
// any, is called at every step.
void wait_period(Monitor& monitor, time_t start, long period);

// Tells the service manager the supervisor is alive, at most once a second
// of the clock nobody sets; every wait of the supervisor calls it, so a
// supervisor that hangs anywhere stops telling.
void keep_alive(Monitor& monitor);

// The path a program file is started by: <home><name>, or ./<name> when the
// home directory is empty.
std::string program_path(const std::string& home, const char* name);
// Whether that path is a regular file this user may run (through a link too).
bool runnable(const std::string& path);

// Looks for a zrn_board of this root once a second, up to START_LOOKS times;
// true as soon as one runs (it is then watched, not replaced).
bool start_wait(Monitor& monitor);

// Starts <home><program> (./<program> when home is empty) detached, in a
// session of its own, with its standard streams on /dev/null; no shell sees
// the name. Announces it with the command line a shell would have been given.
void start_program(const std::string& home, const FileName& program);

}  // namespace mon
