// The rig's serial lines are the simulator's pseudo-terminals, and its frames
// are sealed with the simulator's CRC.
#pragma once

#include "sim_frame.h"
#include "sim_pty.h"

namespace zt {

using Pty = zsim::Pty;
using zsim::with_crc;

}  // namespace zt
