#include "poller_state.h"

std::array<uint8_t, TX_BUF_SIZE> rs485_master_tx_buf{};
int to_server_fifo = -1;
int32_t unit_find_flag = 0;
int32_t unit_find_counter = 0;
time_t sem_time_start = 0;
time_t sem_time_end = 0;
ProtokolStruct protokol{};
uint8_t archive_ready = 0;
time_t OldArchServerTime = 0;

void poller_state_reset() {
    rs485_master_tx_buf.fill(0);
    to_server_fifo = -1;
    unit_find_flag = 0;
    unit_find_counter = 0;
    sem_time_start = 0;
    sem_time_end = 0;
    protokol = ProtokolStruct{};
    archive_ready = 0;
    OldArchServerTime = 0;
}
