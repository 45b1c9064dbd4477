/*
 * Defines the poller's shared variables with their start values, and a reset that assigns the same
 * values again by hand. A variable added here needs its line in poller_state_reset too, or it
 * keeps its old value across a reset.
 */
#include "base/poller_state.h"

std::array<uint8_t, TX_BUF_SIZE> rs485_master_tx_buf{};
int to_server_fifo = -1;
bool frame_since_look = false;
time_t last_frame_at = 0;
int32_t unit_find_flag = 0;
int32_t unit_find_counter = 0;
time_t sem_time_start = 0;
time_t sem_time_end = 0;
ProtokolStruct protokol{};
uint8_t archive_ready = 0;
uint8_t export_handed_over = 0;
time_t OldArchServerTime = 0;
std::vector<uint8_t> Settings_blok;
int32_t Settings_blok_size = 0;
int32_t old_fast_arch_counter = 0;
uint16_t record_len_told = 0;
pid_t archive_daemon_process_pid = -1;
int archive_pipes_RD_Waj[2] = {-1, -1};
int archive_pipes_Raj_WD[2] = {-1, -1};

// Only overwrites the values: no descriptor is closed and no child is stopped, so that must be
// done before the call.
void poller_state_reset() {
    rs485_master_tx_buf.fill(0);
    to_server_fifo = -1;
    frame_since_look = false;
    last_frame_at = 0;
    unit_find_flag = 0;
    unit_find_counter = 0;
    sem_time_start = 0;
    sem_time_end = 0;
    protokol = ProtokolStruct{};
    archive_ready = 0;
    export_handed_over = 0;
    OldArchServerTime = 0;
    Settings_blok.clear();
    Settings_blok_size = 0;
    old_fast_arch_counter = 0;
    record_len_told = 0;
    archive_daemon_process_pid = -1;
    // -1 marks an absent end, as 0 is a valid descriptor.
    archive_pipes_RD_Waj[0] = archive_pipes_RD_Waj[1] = -1;
    archive_pipes_Raj_WD[0] = archive_pipes_Raj_WD[1] = -1;
}
