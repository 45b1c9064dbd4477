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

// Logs the reason, syncs, and restarts the board. Never returns.
[[noreturn]] void reboot_board(int16_t reason);
