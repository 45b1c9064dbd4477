// The board process's watch over its poller: a poller that has ended is
// collected within a pass of the loop, its data stop being served as live,
// and a new one is started.
#pragma once

#include <ctime>

// The window of POLLER_ENDS_ALLOWED (board_state.h).
inline constexpr time_t POLLER_ENDS_WINDOW_S = 600;

// What starts a poller: ModbusDaemonStart on the board, a fake in tests.
extern int (*start_poller)();

// Collects a poller that has ended and starts the next one; true when it had
// ended. Reboots the board (reason 3) at the fourth end within the window.
bool watch_poller();
