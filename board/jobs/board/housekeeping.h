// The housekeeping pass at the end of every main-loop pass, with its
// once-a-minute step: heartbeat, log upkeep, free memory, SCADA silence.
#pragma once

#include <sys/sysinfo.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

inline constexpr time_t MINUTE_STEP_PERIOD_S = 60;
inline constexpr long LOG_SIZE_LIMIT = 5120000;
inline constexpr unsigned long long MIN_FREE_RAM = 20000000ULL;
inline constexpr long long CLOCK_TOLERANCE_S = 120;
inline constexpr time_t CLOCK_RETRY_LAST_S = 3600;

// What the pass asks of the machine, the clock and the log modules; tests put
// their own in to reach the limits and to count the calls.
struct HousekeepingCalls {
    int (*sysinfo)(struct sysinfo*);
    FILE* (*open_log)();
    FILE* (*compress_log)(const std::string&);
    void (*set_time_and_date)();
};
extern HousekeepingCalls housekeeping_calls;
// The machine's and the modules' own calls, which the board uses.
extern const HousekeepingCalls REAL_HOUSEKEEPING_CALLS;

int server_job();

// Seconds on the board's clock measure: every year 365 days, every month 31.
long long clock_measure(int year, int month, int day, int hour, int minute, int second);
long long su_clock_measure();
long long board_clock_measure(time_t t);
