// The poller: the process that is the Modbus RTU master to the SU on the
// device line. It searches for the SU, polls it, runs the archive writer,
// and hands what it reads to the board process through the channel FIFO.
#pragma once

#include <cstdint>
#include "jobs/poller/poller_process.h"

inline constexpr int SEARCH_LAST_ADDRESS = 247;
inline constexpr int POLL_PERIOD_MS = 200;
inline constexpr int MAX_POLL_FAILURES = 10;

// Empty scans after which the poller gives up on the SU and reboots the board:
// a few once an SU had been found (the line or the SU is stuck), many more when
// none was ever seen.
inline constexpr int32_t EMPTY_SCANS_AFTER_FOUND = 2;
inline constexpr int32_t EMPTY_SCANS_NEVER_FOUND = 39;

// The poller's body: makes its state and runs the endless cycle.
void ModbusDaemon();
int modbus_master_job(Poller& poller);
void modbus_master_init_for_device(int search_index);
// The search-scan limit: counts an empty scan and reboots when it is the last one.
void search_scan_ended(Poller& poller, bool found);
