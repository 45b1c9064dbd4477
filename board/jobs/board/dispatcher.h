// The dispatcher of the SCADA link: the reply to a request, built in place
// from the register map, the board's own block and the archive, or taken
// from the SU for what only the SU can answer.
#pragma once

#include <cstdint>

#include "jobs/board/board_process.h"
#include "rtu/frame.h"

inline constexpr uint8_t OWN_BLOCK_ADDRESS = 246;
inline constexpr int MAX_READ_QUANTITY = 125;

// The reply to an accepted request, built in place: its length, 0 for none.
int modbus_build_reply(BoardProcess& board, int len, FrameBuf buf);
uint16_t modbus_read_data(const RegisterPools& pools, uint8_t function, uint8_t address, unsigned reg, int* held);
// Applies a unicast write: own-block registers here, anything else queued
// whole for the SU. The number of queued frames afterwards.
int modbus_write_data_converter(BoardProcess& board, unsigned start, int quantity, int first_value, const uint8_t* frame, int len);

