// The two RS-485 lines and Modbus RTU framing on them.
#pragma once

#include <semaphore.h>
#include <sys/types.h>
#include <termios.h>

#include <array>
#include <cstdint>
#include <span>

extern const std::array<uint8_t, 256> arrcrch;
extern const std::array<uint8_t, 256> arrcrcl;

// Modbus CRC-16; on the wire the low byte goes first.
uint16_t CRC16(const uint8_t* data, int32_t len);

// Carries the CRC forward one byte at a time, for receivers that test the
// residue after every byte without going back to the frame start.
struct Crc16State {
    uint8_t lo = 0xFF;
    uint8_t hi = 0xFF;
    void add(uint8_t b) {
        const uint8_t i = b ^ lo;
        lo = arrcrch[i] ^ hi;
        hi = arrcrcl[i];
    }
    uint16_t value() const { return static_cast<uint16_t>(hi * 256 + lo); }
};

inline constexpr int REPLY_BUF_SIZE = 4096;
inline constexpr int MAX_REPLY = 1023;
using ReplyBuf = std::array<uint8_t, REPLY_BUF_SIZE>;

// Why the last device-line transmit failed: 1 open, 2 RS-485 mode, 3 write.
extern int32_t rs485_error_type;
// Port lock: one request/reply transaction on the device line at a time.
extern sem_t* sem;

// Baud rate of a speed index, with the line's own default for unknown indexes.
speed_t speed_from_index(int speed_index, speed_t fallback);
inline constexpr speed_t DEVICE_LINE_DEFAULT = B57600;
inline constexpr speed_t SCADA_LINE_DEFAULT = B19200;

// Raw 8-bit line settings, leaving parity, stop bits and flow control as found.
void apply_line_settings(termios& tio, speed_t speed);
void configure_line(int fd, speed_t speed);

// Sends one request on the device line. Returns the open descriptor with the
// port lock held (response_from_device closes it and releases the lock), or -1
// with the lock released and rs485_error_type set.
int send_to_device_rs485_1(const uint8_t* frame, const int32_t* length, int speed_index);

// The reception rule without the line: reads until the bytes so far show a zero
// CRC residue, a read brings nothing, or the reply grows past MAX_REPLY.
using ReadFn = ssize_t (*)(void* ctx, uint8_t* dst, size_t room);
struct ReplyResult {
    int length;    // the complete reply's length, or 0
    int received;  // bytes kept (0 when nothing came or the reply was abandoned)
};
ReplyResult collect_reply(std::span<uint8_t, REPLY_BUF_SIZE> buf, ReadFn read_some, void* ctx);

// Collects one reply; its length, or 0. Always closes fd and releases the lock.
int response_from_device(std::span<uint8_t, REPLY_BUF_SIZE> buf, int fd);

// Opens and configures the SCADA line; the caller owns the descriptor.
int init_ttyS1(int speed_index);
