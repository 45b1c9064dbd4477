// The lower layers' hook into the board process, back as at program start
// for unit tests.
#pragma once

#include "base/ipc.h"

namespace zt {

inline void fresh_board_process() { lock_wait_tick = nullptr; }

}  // namespace zt
