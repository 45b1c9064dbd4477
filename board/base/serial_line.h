// The two RS-485 lines: opening them in RS-485 mode at the speed of an
// index, and one transaction on the device line under the port lock. What
// the bytes mean is the RTU core's business.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <span>

#include "base/ipc.h"
#include "common/config_file.h"
#include "rtu/frame.h"

inline constexpr const char* DEVICE_LINE_PATH = "/dev/ttyS2";  // RS-485 line 1, to the SU
inline constexpr const char* SCADA_LINE_PATH = "/dev/ttyS1";   // RS-485 line 2, to the SCADA master

// Which device each line is and how its direction is switched: the built-in
// values until the start-up hands over the configuration file's. Set before
// the fork, so that every process opens the same lines the same way.
void set_serial_lines(const conf::Config& config);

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
int send_to_device_rs485_1(const uint8_t* frame, const int32_t* length, int speed_index, const LockWait& wait = {});

// Collects one reply; its length, or 0. Always closes fd and releases the lock.
// Given the request that was sent, frames from another address or for another
// function (other requests' replies) are stepped over; a frame from the
// address asked, to the function asked or as its exception, is returned
// whatever its form, which the caller judges (reply_fit). With
// Settle::AfterNoAnswer a request left without an answer of the form asked
// keeps the line until it has fallen silent, so that a late reply dies here
// rather than meeting the next request.
enum class Settle { AfterNoAnswer, Never };
int response_from_device(FrameBuf buf, int fd, std::span<const uint8_t> request = {}, Settle settle = Settle::AfterNoAnswer);

// Opens and configures the SCADA line; the caller owns the descriptor.
int init_ttyS1(int speed_index);
