// The supervisor's start: where it lives, the wait for a board someone else
// starts, and the start of the chosen program file.
#pragma once

#include <ctime>
#include <string>

#include "dir_names.h"

namespace mon {

inline constexpr int START_LOOKS = 10;      // looks for a running board, one a second
inline constexpr long START_SETTLE_S = 3;   // after starting the program

// The directory part of the path the supervisor was started by, ending in
// '/'; empty when it was started from the working directory. Kept whole: a
// shortened directory would name other files.
std::string monitor_home(const char* argv0);

// Sleeps in short steps until the system clock reads `t`, so that a faster
// clock shortens the wait.
void wait_until(time_t t);

// Looks for a zrn_board of this root once a second, up to START_LOOKS times;
// true as soon as one runs (it is then watched, not replaced).
bool start_wait();

// Starts <home><program> (./<program> when home is empty) detached, in a
// session of its own, with its standard streams on /dev/null; no shell sees
// the name. Announces it with the command line a shell would have been given.
void start_program(const std::string& home, const FileName& program);

}  // namespace mon
