/*
 * Defines the process-wide variables and puts them back to their starting values.
 */
#include "base/board_state.h"

uint16_t incorrect_time_flag = 0;
int32_t retNportpin = -1;

pid_t log_file_process_pid = 0;


void board_state_reset() {
    incorrect_time_flag = 0;
    retNportpin = -1;
    log_file_process_pid = 0;
}
