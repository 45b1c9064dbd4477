// The board process as it stands once its search found the SU: the register
// map initialised, the SU online at `address` with type 2 and protocol 0 (the
// pools mirror window A), the SCADA line due at speed index 4 (19200 baud).
// The unit tests of the SCADA link and the latency bench serve from this.
#pragma once

#include <cstdint>

#include "jobs/board/board_process.h"
#include "base/register_map.h"
#include "jobs/board/board_process.h"

namespace zt {

inline void board_sees_su_online(BoardProcess& board, uint8_t address) {
    init_regs();
    data_rate_set();
    DataRegs[DW_CONNECTION] = 1;
    DataRegs[DW_SU_ADDRESS] = address;
    DataRegs[DW_SCADA_SPEED] = 4;
    DataRegs[DW_SU_TYPE] = 2;
    DataRegs[DW_PROTOCOL] = 0;
    board.setup_complete = 1;
}

}  // namespace zt
