// The board process's watch over its poller: a poller that has ended is
// collected within a pass of the loop, its data stop being served as live,
// and a new one is started. A poller that is alive but silent for longer than
// a healthy one ever is, while it polls an SU, is ended and goes the same way.
#pragma once

#include <ctime>

#include "base/ipc.h"
#include "jobs/board/board_process.h"

// The window of POLLER_ENDS_ALLOWED (board_state.h).
inline constexpr time_t POLLER_ENDS_WINDOW_S = 600;

// Above the longest a healthy poller is silent while it polls an SU. On the
// simulated pad (device line at 57600 baud) its frames were up to 9.9 s apart
// around an export and 33 s apart in the longest writer runs from an SU
// answering 150 ms late; at 1200 baud such a run is over six minutes, and an
// export may wait a minute on a silent archive process. So in long stretches
// the poller repeats a frame every CHANNEL_KEEPALIVE_S, and the same runs then
// showed gaps of 5.4 s at most. At worst: those 5 s plus two of the longest
// transactions (a frame is timed at the next look; a 1023-byte reply takes
// 9.4 s at 1200 baud), 24 s; the rest is room for the sync after a frame
// onto slow flash while a stick is being written.
inline constexpr time_t POLLER_SILENCE_LIMIT_S = 45;

// Collects a poller that has ended and starts the next one; true when it had
// ended. Reboots the board (reason 3) at the fourth end within the window.
bool watch_poller(BoardProcess& board);
// The board process's wait for a lock: watch_poller about once a second.
LockWait watching_poller(BoardProcess& board);

// Run after each drain of the channel FIFO: a poller that has sent nothing
// for longer than POLLER_SILENCE_LIMIT_S while the SU counts as found is
// killed, the SU counted as lost, and the poller collected and replaced by
// watch_poller (now or, if the kernel holds it, in a later pass). True when
// it killed one.
bool watch_poller_silence(BoardProcess& board);

// The board held its poller off for held_s seconds (requests forwarded to the
// SU with the write gate closed): that time does not count as its silence.
void poller_held_off(BoardProcess& board, time_t held_s);
