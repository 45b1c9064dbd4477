// The board's processes as at program start, for unit tests: each process's
// own state, and the seams that tests swap for fakes put back.
#pragma once

#include <unistd.h>

#include "board_state.h"
#include "channel_writer.h"
#include "device_transaction.h"
#include "dispatcher.h"
#include "housekeeping.h"
#include "ipc.h"
#include "poller.h"
#include "poller_state.h"
#include "poller_watch.h"
#include "write_queue.h"

namespace zt {

// The board process: descriptors the state names are forgotten, not closed;
// a fixture closes what it opened.
inline void fresh_board_process() {
    board_state_reset();
    housekeeping_calls = REAL_HOUSEKEEPING_CALLS;
    start_poller = ModbusDaemonStart;
    su_transaction = write_regs_in_SU;
    lock_wait_tick = nullptr;
}

inline void fresh_poller() {
    poller_state_reset();
    device_transaction = rs485_transaction;
    frame_written = [] {};
}

}  // namespace zt
