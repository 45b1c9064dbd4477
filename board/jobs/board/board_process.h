// The board process's own state: what its jobs keep between passes of its
// loop, and the seams its tests swap. main makes one and hands it to every
// job; the poller it forks never sees it.
#pragma once

#include <sys/sysinfo.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/board_message.h"
#include "base/register_map.h"
#include "rtu/frame.h"

// Four ends of the poller within ten minutes are no passing fault: the board
// restarts as a whole.
inline constexpr int POLLER_ENDS_ALLOWED = 3;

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

inline constexpr time_t CLOCK_RETRY_FIRST_S = 60;

// What the housekeeping pass asks of the machine, the clock and the log
// modules; tests put their own in to reach the limits and to count the calls.
struct HousekeepingCalls {
    int (*sysinfo)(struct sysinfo*);
    FILE* (*open_log)(bool clock_trusted, pid_t& compressing);
    FILE* (*compress_log)(const std::string& home_dir, pid_t& compressing);
    void (*set_time_and_date)();
};
// The machine's and the modules' own calls, which the board uses.
extern const HousekeepingCalls REAL_HOUSEKEEPING_CALLS;

struct BoardProcess;
// The real ends of the seams below (poller_start.h, write_queue.h).
int ModbusDaemonStart(BoardProcess& board);
int write_regs_in_SU(BoardProcess& board, int mode, FrameBuf buf);

struct BoardSeams {
    // What starts a poller: ModbusDaemonStart on the board, a fake in tests.
    int (*start_poller)(BoardProcess& board) = ModbusDaemonStart;
    // The transaction a pass-through to the SU uses.
    int (*su_transaction)(BoardProcess& board, int mode, FrameBuf buf) = write_regs_in_SU;
    HousekeepingCalls housekeeping_calls = REAL_HOUSEKEEPING_CALLS;
};

struct BoardProcess {
    uint16_t incorrect_time_flag = 0;  // 1 while the clock is not yet trusted
    pid_t log_file_process_pid = 0;    // a log compression still to collect, or 0
    BoardMsg mymsg{1, {}};  // the last board message (the SU's settings)
    int32_t received = -1;  // result of the last receive, or -1
    int32_t time_type = 0;  // 0: the board's clock follows the SU's
    int to_monitor_fifo = -1;   // heartbeat to the supervisor
    int from_master_fifo = -1;  // the channel FIFO's read end
    // Set when bytes in the channel were no record of the poller's: what
    // follows them, up to the pipe's next empty moment, is dropped too.
    bool channel_lost_place = false;
    int32_t setup_complete = 0;  // 1 once the SCADA line is open
    // The SCADA line's speed word it was last opened with (0xFFFF: never).
    uint16_t old_asu_data_rate = 0xFFFF;

    RegisterPools pools;  // what SCADA reads of the SU's registers are answered from

    // The poller, and when it last ended, oldest first (poller_end_count of
    // them are real).
    pid_t modbus_daemon_process_pid = 0;
    std::array<time_t, POLLER_ENDS_ALLOWED + 1> poller_end_times{};
    int poller_end_count = 0;
    // The poller's silence: the activity counter as last seen, and when (on
    // the clock nobody sets) it last moved or the poller last owed no frames.
    uint16_t poller_heard_activity = 0;
    time_t poller_heard_at = 0;

    // Advances once for every drain that applied at least one frame: the heartbeat.
    uint16_t activity_counter = 1;
    // Consecutive drains that found no data, and the longest such run so far.
    uint16_t modbus_master_absent_connection_counter = 0;
    uint16_t modbus_master_absent_connection_counter_max = 0;

    int serial_port_slave = -1;  // the SCADA line, -1 when closed
    // Set for every CRC-valid frame seen on the SCADA line; housekeeping reads
    // and clears it once a minute to notice a silent SCADA master.
    uint8_t rs485_slave_is_working = 0;
    SendingQueue Sending{};  // writes on their way to the SU

    uint16_t set_time_flag = 0;
    time_t OldMainServerTimeMin = 0;
    // 0: never any SCADA traffic; 1: traffic in the last minute; 2..10: silent minutes + 1.
    uint8_t need_board_reboot = 0;
    struct sysinfo info {};
    // When "date" was last asked to follow the SU (0: not since the clocks last
    // agreed), and the wait before the next attempt.
    time_t last_clock_attempt = 0;
    time_t clock_retry_s = CLOCK_RETRY_FIRST_S;

    // What the unit's status line said last, what it is made of that the
    // map does not hold, and what it was made of (board_status.h).
    struct Shown {
        // Everything the text depends on: a pass that finds them as they
        // were builds no text.
        struct Inputs {
            uint8_t su = 0;  // 0 searching, 1 online, 2 lost
            uint16_t address = 0, type = 0;
            int scada_rate = -1;     // speed index of the open SCADA line, -1: none open
            long long records = -1;  // held in the archive, -1 while unknown
            uint32_t exports = 0;    // export ends noted
            bool operator==(const Inputs&) const = default;
        };
        std::string text;
        Inputs inputs;
        bool sent = false;  // inputs describes the text sent
        bool su_was_online = false;
        uint16_t archive_status = 0;
        std::string last_export;  // "12:04 on sdb: ok", "" before the first
        long long records = -1;   // held in the archive, -1 while unknown
        time_t records_at = 0;    // when counted (the pass's clock), 0: never
        uint32_t su_key = 0;      // connection, address and type as last counted
        uint32_t exports = 0;
    } shown;

    BoardSeams seams;
};
