// The board's processes as at program start, for unit tests: each process's
// own state, and the seams that tests swap for fakes put back.
#pragma once

#include <unistd.h>

#include "base/board_state.h"
#include "base/ipc.h"
#include "jobs/board/dispatcher.h"
#include "jobs/board/housekeeping.h"
#include "jobs/board/poller_watch.h"
#include "jobs/board/write_queue.h"
#include "jobs/poller/poller.h"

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

}  // namespace zt
