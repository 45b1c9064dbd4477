// The Modbus CRC-16 that ends every frame on both lines and in the channel
// FIFO; on the wire its low byte goes first, and a frame is whole when the
// residue over the bytes received so far is 0.
#pragma once

#include <cstdint>

uint16_t CRC16(const uint8_t* data, int32_t len);

inline constexpr uint16_t CRC16_START = 0xFFFF;

// The CRC carried forward, for receivers that test the residue after every
// byte without going back to the frame start: given crc_at[from], fills
// crc_at[k + 1] with the CRC that includes data[k], for k from `from` to `to` - 1.
void crc16_running(uint16_t* crc_at, const uint8_t* data, int from, int to);
