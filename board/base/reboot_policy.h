// Why the board restarts itself, and how: the reason logged with the time,
// the system synced, then "reboot".
#pragma once

#include <cstdint>
#include <string>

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
// Set by the serial line, reported with reason 6: in the process whose line
// failed, each process keeping its own.
extern int32_t rs485_error_type;
// The device and the system's error text of that failure, for the system
// log's line of reason 6; empty when nothing said more.
extern std::string rs485_error_detail;

// Logs the reason, syncs, and restarts the board. Never returns. When the
// board has already rebooted itself too often lately (see reboot_record.h),
// the reboot is held: said once, the LED shows the hold, reboot_hold_tick
// keeps doing what this process still can, and the reboot follows when the
// record allows it. longest_silence is what reason 3 reports: the longest run
// of empty reads of the channel FIFO the board process saw.
[[noreturn]] void reboot_board(int16_t reason, int longest_silence = 0);

// One step of what a process does while its reboot is held, on the process's
// state ctx; a reboot asked for from inside it waits out the hold without it.
// The board process sets it once at start-up; unset, the process only waits.
void set_reboot_hold_tick(void (*tick)(void* ctx), void* ctx);

// For a process just forked: a hold its parent was in, and the parent's work
// while held, are not its own.
void forget_parents_hold();
