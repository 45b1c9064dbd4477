// Why the board restarts itself, and how: the reason logged with the time,
// the system synced, then "reboot".
#pragma once

#include <cstdint>

enum RebootReason : int16_t {
    REBOOT_NO_DEVICE = 0,
    REBOOT_NO_RAM = 1,
    REBOOT_SEMAPHORE = 2,
    REBOOT_MASTER_CONNECTION = 3,
    REBOOT_RS485_2 = 4,
    REBOOT_ASU_SILENT = 5,
    REBOOT_RS485_1 = 6,
};

// Why the last device-line transmit failed: 1 open, 2 RS-485 mode, 3 write.
// Set by the serial line, reported with reason 6.
extern int32_t rs485_error_type;

// Logs the reason, syncs, and restarts the board. Never returns.
[[noreturn]] void reboot_board(int16_t reason);
