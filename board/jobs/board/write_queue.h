// The write queue of the board process: SCADA requests that only the SU can
// answer, carried on to it on the device line behind the write gate.
#pragma once

#include <cstdint>

#include "jobs/board/board_process.h"
#include "jobs/board/board_process.h"
#include "rtu/frame.h"

// Results fixed by the board's design: 1 when queued; 0 when every
// slot is busy or the frame is longer than a slot.
int enqueue(BoardProcess& board, int len, const uint8_t* frame);
void del_queue(BoardProcess& board);
// mode 0: the first queued frame only, its SU reply left in buf, reply length
// returned; mode 1: every queued frame, replies dropped, 0 returned.
int write_regs_in_SU(BoardProcess& board, int mode, FrameBuf buf);
