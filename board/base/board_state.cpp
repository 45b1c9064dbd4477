#include "base/board_state.h"

int to_monitor_fifo = -1;
int from_master_fifo = -1;
uint16_t incorrect_time_flag = 0;
int32_t time_type = 0;
int32_t setup_complete = 0;
BoardMsg mymsg{};
int32_t received = -1;
int32_t retNportpin = -1;
std::string date_refusal;

pid_t modbus_daemon_process_pid = 0;
pid_t log_file_process_pid = 0;
std::array<time_t, POLLER_ENDS_ALLOWED + 1> poller_end_times{};
int poller_end_count = 0;
uint16_t poller_heard_activity = 0;
time_t poller_heard_at = 0;

uint16_t activity_counter = 1;
uint16_t modbus_master_absent_connection_counter = 0;
uint16_t modbus_master_absent_connection_counter_max = 0;

int serial_port_slave = -1;
uint8_t rs485_slave_is_working = 0;
SendingQueue Sending{};

uint16_t set_time_flag = 0;
time_t OldMainServerTimeMin = 0;
uint8_t need_board_reboot = 0;
struct sysinfo info {};
time_t last_clock_attempt = 0;
time_t clock_retry_s = CLOCK_RETRY_FIRST_S;

void board_state_reset() {
    to_monitor_fifo = -1;
    from_master_fifo = -1;
    incorrect_time_flag = 0;
    time_type = 0;
    setup_complete = 0;
    mymsg = BoardMsg{};
    received = -1;
    retNportpin = -1;
    date_refusal.clear();
    modbus_daemon_process_pid = 0;
    log_file_process_pid = 0;
    poller_end_times.fill(0);
    poller_end_count = 0;
    poller_heard_activity = 0;
    poller_heard_at = 0;
    activity_counter = 1;
    modbus_master_absent_connection_counter = 0;
    modbus_master_absent_connection_counter_max = 0;
    serial_port_slave = -1;
    rs485_slave_is_working = 0;
    Sending = SendingQueue{};
    set_time_flag = 0;
    OldMainServerTimeMin = 0;
    need_board_reboot = 0;
    info = {};
    last_clock_attempt = 0;
    clock_retry_s = CLOCK_RETRY_FIRST_S;
}
