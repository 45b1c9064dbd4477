// Modbus RTU frames as bytes: the function and exception codes the board
// speaks, big-endian fields, and the CRC behind a frame. No descriptor, no
// process state: the lines and the register map build on this.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "rtu/crc16.h"

// A reply buffer for either line. No Modbus RTU frame is longer than 256
// bytes, but the board's archive replies and the SU's file-record replies are.
inline constexpr int REPLY_BUF_SIZE = 4096;
// A frame that grows past this is abandoned as line garbage.
inline constexpr int MAX_REPLY = 1023;
using ReplyBuf = std::array<uint8_t, REPLY_BUF_SIZE>;
using FrameBuf = std::span<uint8_t, REPLY_BUF_SIZE>;

// Every function code the board sends, serves or passes on.
enum FunctionCode : uint8_t {
    FN_READ_COILS = 0x01,
    FN_READ_DISCRETE_INPUTS = 0x02,
    FN_READ_HOLDING = 0x03,
    FN_READ_INPUT = 0x04,
    FN_WRITE_COIL = 0x05,
    FN_WRITE_REGISTER = 0x06,
    FN_WRITE_COILS = 0x0F,
    FN_WRITE_REGISTERS = 0x10,
    FN_FILE_RECORD = 0x14,   // the SU's archive files
    FN_IDENT_BLOCK = 0x15,   // the SU's 21 identification registers
    FN_WRITE_WORD = 0x16,    // one word of the SU's identification block
    FN_DEVICE_ID = 0x2B,     // read device identification (MEI type 0x0E)
    FN_ARCHIVE_DESCRIBE = 0x32,
    FN_ARCHIVE_SEARCH = 0x33,
    FN_ARCHIVE_READ = 0x34,
};
inline constexpr uint8_t MEI_DEVICE_ID = 0x0E;
// Set in the function byte of an exception reply.
inline constexpr uint8_t EXCEPTION_FLAG = 0x80;

enum ExceptionCode : uint8_t {
    EXC_ILLEGAL_FUNCTION = 1,
    EXC_ILLEGAL_ADDRESS = 2,
    EXC_ILLEGAL_VALUE = 3,
};

namespace rtu {

constexpr uint8_t hi(unsigned v) { return static_cast<uint8_t>((v >> 8) & 0xFF); }
constexpr uint8_t lo(unsigned v) { return static_cast<uint8_t>(v & 0xFF); }

inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = hi(v);
    p[1] = lo(v);
}
inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline void put_be24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}
inline uint32_t get_be24(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

// Appends the CRC behind the first len bytes, low byte first; the new length.
inline int append_crc(uint8_t* frame, int len) {
    const uint16_t crc = CRC16(frame, len);
    frame[len] = lo(crc);
    frame[len + 1] = hi(crc);
    return len + 2;
}

}  // namespace rtu
