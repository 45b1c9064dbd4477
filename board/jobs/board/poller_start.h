// The board process's side of the poller's life: its start.
#pragma once

#include "jobs/board/board_process.h"

// Forks the poller, whose entry makes its own state; 0 in the board process
// (the poller's pid recorded in board), -1 when the fork failed. Results fixed
// by the board's design. Declared with the seams in board_process.h.
int ModbusDaemonStart(BoardProcess& board);
