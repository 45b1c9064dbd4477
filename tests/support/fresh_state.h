// The board's processes as at program start, for unit tests: each process's
// own state, and the seams that tests swap for fakes put back.
#pragma once

#include <unistd.h>

#include "base/board_state.h"
#include "base/ipc.h"

namespace zt {

// The board process's state as the lower layers keep it; descriptors it
// names are forgotten, not closed: a fixture closes what it opened.
inline void fresh_board_process() {
    board_state_reset();
    lock_wait_tick = nullptr;
}

}  // namespace zt
