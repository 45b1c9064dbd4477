// The heartbeat watch: the board process writes a 16-bit counter into the
// monitor FIFO; when three cycles in a row bring no change, the board is
// rebooted. Every fourth cycle also keeps the log space.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "monitor/monitor_process.h"

namespace mon {

inline constexpr long WATCH_PERIOD_S = 200;
inline constexpr int MISS_LIMIT = 3;
inline constexpr unsigned LOG_CHECK_EVERY = 4;
inline constexpr size_t HEARTBEAT_READ = 200;
inline constexpr long REBOOT_SETTLE_S = 3;

// Makes the FIFO when it is missing (or something else sits at its name) and
// opens it as the monitor's to_monitor_fifo; false when it cannot be made.
bool open_monitor_fifo(Monitor& monitor);

struct WatchState {
    uint16_t heartbeat = 0;
    uint16_t previous = 0;
    int misses = 0;
    unsigned long cycle = 0;
    // A reboot the record holds: asked for again at this boot second.
    bool held = false;
    long long held_until = 0;
};

// One cycle: the log-space check when due, the read, the verdict.
void watch_cycle(Monitor& monitor, WatchState& state, const std::string& home);

// Cycles every WATCH_PERIOD_S of the system clock, the first at once; for
// ever when `cycles` is negative. `at_cycle_start` lets a test act between cycles.
void watch_loop(Monitor& monitor, WatchState& state, const std::string& home, long cycles = -1,
                const std::function<void(const WatchState&)>& at_cycle_start = {});

}  // namespace mon
