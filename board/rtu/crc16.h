// The Modbus CRC-16 that ends every frame on both lines and in the channel
// FIFO; on the wire its low byte goes first, and a frame is whole when the
// residue over the bytes received so far is 0.
#pragma once

#include <cstdint>

uint16_t CRC16(const uint8_t* data, int32_t len);

// Carries the CRC forward one byte at a time, for receivers that test the
// residue after every byte without going back to the frame start.
struct Crc16State {
    uint8_t lo = 0xFF;
    uint8_t hi = 0xFF;
    void add(uint8_t b);
    uint16_t value() const { return static_cast<uint16_t>(hi * 256 + lo); }
};
