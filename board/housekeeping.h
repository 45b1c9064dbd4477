// The housekeeping pass at the end of every main-loop pass, with its
// once-a-minute step: heartbeat, log upkeep, free memory, SCADA silence.
#pragma once

#include <sys/sysinfo.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

extern uint16_t set_time_flag;
extern time_t OldMainServerTimeMin;
// 0: never any SCADA traffic; 1: traffic in the last minute; 2..10: silent minutes + 1.
extern uint8_t need_board_reboot;
extern struct sysinfo info;

inline constexpr long LOG_SIZE_LIMIT = 5120000;
inline constexpr unsigned long long MIN_FREE_RAM = 20000000ULL;
inline constexpr long long CLOCK_TOLERANCE_S = 120;
inline constexpr time_t CLOCK_RETRY_FIRST_S = 60;
inline constexpr time_t CLOCK_RETRY_LAST_S = 3600;
// When "date" was last asked to follow the SU (0: not since the clocks last
// agreed), and the wait before the next attempt.
extern time_t last_clock_attempt;
extern time_t clock_retry_s;

// What the pass asks of the machine, the clock and the log modules; tests put
// their own in to reach the limits and to count the calls.
struct HousekeepingCalls {
    int (*sysinfo)(struct sysinfo*);
    FILE* (*open_log)();
    FILE* (*compress_log)(const std::string&);
    void (*set_time_and_date)();
};
extern HousekeepingCalls housekeeping_calls;

int server_job();

// Seconds on the board's clock measure: every year 365 days, every month 31.
long long clock_measure(int year, int month, int day, int hour, int minute, int second);
long long su_clock_measure();
long long board_clock_measure(time_t t);

// State back to a fresh start (for tests).
void housekeeping_init();
