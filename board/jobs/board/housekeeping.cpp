#include "jobs/board/housekeeping.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "jobs/board/board_process.h"
#include "jobs/board/board_status.h"
#include "base/clock_setting.h"
#include "base/event_log.h"
#include "base/ipc.h"
#include "base/periodic.h"
#include "base/process_env.h"
#include "base/reboot_policy.h"
#include "base/register_map.h"
#include "base/status_led.h"
#include "common/platform.h"
#include "jobs/board/scada_link.h"

const HousekeepingCalls REAL_HOUSEKEEPING_CALLS{plat::sysinfo, CreatLogFile_YM, CompressCurrentLogFile, set_time_and_date};

namespace {

bool id_block_missing() { return (DataRegs[DW_STATUS] & 1) != 0; }

// The stream is gone the moment it is closed: whatever runs before the next
// one is open (the set-aside, a fatal stop) must not write through it.
void close_log() {
    if (LogFd != nullptr) fclose(LogFd);
    LogFd = nullptr;
}

void open_scada_line_when_due(BoardProcess& board) {
    if (id_block_missing()) return;
    const bool first = board.setup_complete == 0 && DataRegs[DW_CONNECTION] == 1;
    if (!first && DataRegs[DW_SCADA_SPEED] == board.old_asu_data_rate) return;
    board.old_asu_data_rate = DataRegs[DW_SCADA_SPEED];
    board.setup_complete = 1;
    reopen_slave_port(board);
}

bool su_clock_is_a_time() {
    return su_clock_valid(DataRegs[DW_SU_YEAR] % 100, DataRegs[DW_SU_MONTH_DAY], DataRegs[DW_SU_HOUR],
                          DataRegs[DW_SU_MIN_SEC]);
}

// A "date" that fails, or that the clock does not follow, must not be asked
// again on every pass: the wait between attempts doubles up to an hour and
// starts over once the clocks agree. A clock set backwards ends the wait.
bool clock_attempt_due(BoardProcess& board, time_t now) {
    return board.last_clock_attempt == 0 || now < board.last_clock_attempt || now - board.last_clock_attempt >= board.clock_retry_s;
}

void clock_attempted(BoardProcess& board, time_t now) {
    if (board.last_clock_attempt != 0) board.clock_retry_s = std::min<time_t>(2 * board.clock_retry_s, CLOCK_RETRY_LAST_S);
    board.last_clock_attempt = now;
}

// The clock follows the SU's when they drift apart; after a start with an
// invalid clock the log is reopened under the now valid date. -1 when it
// cannot be, else 0.
int follow_su_clock(BoardProcess& board, time_t& now) {
    if (board.set_time_flag == 1) {
        board.seams.housekeeping_calls.set_time_and_date();
        clock_attempted(board, now);
    }
    if (board.set_time_flag == 0 && !id_block_missing()) {
        const long long diff = su_clock_measure() - board_clock_measure(now);
        if (llabs(diff) <= CLOCK_TOLERANCE_S) {
            board.clock_retry_s = CLOCK_RETRY_FIRST_S;
            board.last_clock_attempt = 0;
        } else if (board.time_type == 0 && su_clock_is_a_time() && clock_attempt_due(board, now)) {
            board.set_time_flag = 1;
        }
        return 0;
    }
    if (board.set_time_flag != 1) return 0;
    board.set_time_flag = 0;
    plat::sleep_ms(1);
    if (board.incorrect_time_flag != 1) return 0;
    plat::sleep_s(3);
    close_log();
    LogFd = board.seams.housekeeping_calls.open_log(board.incorrect_time_flag == 0, board.log_file_process_pid);
    board.incorrect_time_flag = 0;
    now = plat::now();
    if (LogFd == nullptr) {
        perror("Error opening file");
        return -1;
    }
    write_start_line(now);
    start_head_print();
    return 0;
}

void send_heartbeat(BoardProcess& board) {
    const uint8_t beat[2] = {static_cast<uint8_t>(board.activity_counter >> 8), static_cast<uint8_t>(board.activity_counter & 0xFF)};
    if (write(board.to_monitor_fifo, beat, 2) == 2) return;
    // No supervisor reading, or a full pipe: try again with a fresh descriptor.
    if (board.to_monitor_fifo != -1) close(board.to_monitor_fifo);
    board.to_monitor_fifo = open_private_fifo(plat::path(MONITOR_FIFO_PATH), O_WRONLY | O_NONBLOCK);
}

long log_size() {
    if (LogFd == nullptr) return 0;
    if (fseek(LogFd, 0, SEEK_END) != 0) return 0;
    return ftell(LogFd);
}

// -1 when no log could be opened.
int keep_log(BoardProcess& board) {
    if (board.log_file_process_pid != 0) {
        if (waitpid(board.log_file_process_pid, nullptr, WNOHANG) != 0) board.log_file_process_pid = 0;
        return 0;
    }
    const long size = log_size();
    if (diagnostics()) printf("LOGFILE SIZE = %d\n", static_cast<int>(size));
    if (size >= LOG_SIZE_LIMIT) {
        close_log();
        LogFd = board.seams.housekeeping_calls.compress_log(home, board.log_file_process_pid);
    } else if (board.incorrect_time_flag == 0) {
        // Reopening every minute is what moves the log to a new month's file.
        close_log();
        LogFd = board.seams.housekeeping_calls.open_log(board.incorrect_time_flag == 0, board.log_file_process_pid);
    } else {
        return 0;
    }
    if (LogFd != nullptr) return 0;
    perror("Error opening Log file");
    return -1;
}

void check_free_memory(BoardProcess& board) {
    board.seams.housekeeping_calls.sysinfo(&board.info);
    const unsigned long long free_bytes =
        static_cast<unsigned long long>(board.info.freeram) * (board.info.mem_unit == 0 ? 1 : board.info.mem_unit);
    if (free_bytes <= MIN_FREE_RAM) reboot_board(REBOOT_NO_RAM);
}

void watch_scada_silence(BoardProcess& board) {
    if (board.rs485_slave_is_working == 1) {
        board.need_board_reboot = 1;
        board.rs485_slave_is_working = 0;
        return;
    }
    if (board.need_board_reboot % 3 == 0) reopen_slave_port(board);
    if (board.need_board_reboot >= 1 && board.need_board_reboot <= 9) ++board.need_board_reboot;
    // An export to a USB stick keeps the board up however long it takes.
    if (board.need_board_reboot > 9 && DataRegs[DW_ARCHIVE_STATUS] == 0) reboot_board(REBOOT_ASU_SILENT);
}

// A log that cannot be kept (flash read-only or full) is reported, but never
// switches the watchdogs off: a board without a log must still reboot when
// it runs out of memory or the SCADA master falls silent.
int minute_step(BoardProcess& board) {
    printf("modbus_master_absent_connection_counter_max = %d\n", board.modbus_master_absent_connection_counter_max);
    send_heartbeat(board);
    const int logged = keep_log(board);
    check_free_memory(board);
    watch_scada_silence(board);
    return logged;
}

}  // namespace

long long clock_measure(int year, int month, int day, int hour, int minute, int second) {
    const int y = ((year % 100) + 100) % 100;
    return y * 31536000LL + month * 2678400LL + day * 86400LL + hour * 3600LL + minute * 60LL + second;
}

long long su_clock_measure() {
    return clock_measure(DataRegs[DW_SU_YEAR], DataRegs[DW_SU_MONTH_DAY] >> 8, DataRegs[DW_SU_MONTH_DAY] & 0xFF,
                         DataRegs[DW_SU_HOUR], DataRegs[DW_SU_MIN_SEC] >> 8, DataRegs[DW_SU_MIN_SEC] & 0xFF);
}

long long board_clock_measure(time_t t) {
    tm local{};
    localtime_r(&t, &local);
    return clock_measure(local.tm_year + 1900 - 2000, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                         local.tm_sec);
}

int server_job(BoardProcess& board) {
    led_driver(0);
    open_scada_line_when_due(board);
    time_t now = plat::now();
    status_job(board, now);
    if (board.setup_complete == 0) return 0;

    if (follow_su_clock(board, now) != 0) return -1;

    if (!period_elapsed(board.OldMainServerTimeMin, now, MINUTE_STEP_PERIOD_S)) return 0;
    board.OldMainServerTimeMin = now;
    return minute_step(board);
}
