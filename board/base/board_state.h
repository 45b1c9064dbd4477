// The board process's own state: what it keeps between passes of its loop.
// The poller and the archive process inherit a copy at their fork and never
// look at it again; nothing here is shared between processes.
#pragma once

#include <sys/sysinfo.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

// --- start-up and the board message ------------------------------------
inline constexpr int MSG_TEXT_SIZE = 4000;
struct BoardMsg {
    long mtype;
    char mtext[MSG_TEXT_SIZE];
};

extern int to_monitor_fifo;         // heartbeat to the supervisor
extern int from_master_fifo;        // the channel FIFO's read end
extern uint16_t incorrect_time_flag;  // 1 while the clock is not yet trusted
extern int32_t time_type;           // 0: the board's clock follows the SU's
extern int32_t setup_complete;      // 1 once the SCADA line is open
extern BoardMsg mymsg;              // the last board message (the SU's settings)
extern int32_t received;            // result of the last receive, or -1
extern int32_t retNportpin;         // the status LED's GPIO line
// A refusal of the date file kept for the log, which is not open yet when the
// date is set at start-up; empty when there was none.
extern std::string date_refusal;

// --- children -------------------------------------------------------------
extern pid_t modbus_daemon_process_pid;  // the poller
extern pid_t log_file_process_pid;       // a log compression still to collect, or 0
// Four ends of the poller within ten minutes are no passing fault: the board
// restarts as a whole.
inline constexpr int POLLER_ENDS_ALLOWED = 3;
// When the poller last ended, oldest first; poller_end_count of them are real.
extern std::array<time_t, POLLER_ENDS_ALLOWED + 1> poller_end_times;
extern int poller_end_count;
// The poller's silence: the activity counter as last seen, and when (on the
// clock nobody sets) it last moved or the poller last owed no frames.
extern uint16_t poller_heard_activity;
extern time_t poller_heard_at;

// --- channel reader ----------------------------------------------------------
// Advances once for every drain that applied at least one frame: the heartbeat.
extern uint16_t activity_counter;
// Consecutive drains that found no data, and the longest such run so far.
extern uint16_t modbus_master_absent_connection_counter;
extern uint16_t modbus_master_absent_connection_counter_max;

// --- SCADA link --------------------------------------------------------------
extern int serial_port_slave;  // the SCADA line, -1 when closed
// Set for every CRC-valid frame seen on the SCADA line; housekeeping reads and
// clears it once a minute to notice a silent SCADA master.
extern uint8_t rs485_slave_is_working;

inline constexpr int QUEUE_SLOTS = 300;
// Room for the longest write the quantity check lets through: function 16
// with 125 registers is 7 + 250 + 2 = 259 bytes, so no accepted write is cut.
inline constexpr int SLOT_BYTES = 260;
struct Paket {
    std::array<uint8_t, SLOT_BYTES> data;
    int32_t paket_len;
    uint32_t busy;
};
struct SendingQueue {
    std::array<Paket, QUEUE_SLOTS> paket;
    int32_t count;
};
extern SendingQueue Sending;  // writes on their way to the SU

// --- housekeeping -----------------------------------------------------------
inline constexpr time_t CLOCK_RETRY_FIRST_S = 60;
extern uint16_t set_time_flag;
extern time_t OldMainServerTimeMin;
// 0: never any SCADA traffic; 1: traffic in the last minute; 2..10: silent minutes + 1.
extern uint8_t need_board_reboot;
extern struct sysinfo info;
// When "date" was last asked to follow the SU (0: not since the clocks last
// agreed), and the wait before the next attempt.
extern time_t last_clock_attempt;
extern time_t clock_retry_s;

// Everything above back to its value at program start.
void board_state_reset();
