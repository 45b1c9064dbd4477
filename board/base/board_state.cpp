#include "base/board_state.h"

uint16_t incorrect_time_flag = 0;
int32_t time_type = 0;
BoardMsg mymsg{};
int32_t received = -1;
int32_t retNportpin = -1;
std::string date_refusal;

pid_t log_file_process_pid = 0;

uint16_t modbus_master_absent_connection_counter_max = 0;

void board_state_reset() {
    incorrect_time_flag = 0;
    time_type = 0;
    mymsg = BoardMsg{};
    received = -1;
    retNportpin = -1;
    date_refusal.clear();
    log_file_process_pid = 0;
    modbus_master_absent_connection_counter_max = 0;
}
