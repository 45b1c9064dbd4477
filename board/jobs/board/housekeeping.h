// The housekeeping pass at the end of every main-loop pass, with its
// once-a-minute step: heartbeat, log upkeep, free memory, SCADA silence.
#pragma once

#include <sys/sysinfo.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "jobs/board/board_process.h"

inline constexpr time_t MINUTE_STEP_PERIOD_S = 60;
inline constexpr long LOG_SIZE_LIMIT = 5120000;
inline constexpr unsigned long long MIN_FREE_RAM = 20000000ULL;
inline constexpr long long CLOCK_TOLERANCE_S = 120;
inline constexpr time_t CLOCK_RETRY_LAST_S = 3600;

int server_job(BoardProcess& board);

// Seconds on the board's clock measure: every year 365 days, every month 31.
long long clock_measure(int year, int month, int day, int hour, int minute, int second);
long long su_clock_measure();
long long board_clock_measure(time_t t);
