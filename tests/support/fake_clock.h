// Drives the platform clock from a test: time stands still until a sleep
// advances it, so minutes of behaviour run in microseconds.
#pragma once

#include <ctime>

#include "common/platform.h"

namespace zt {

class FakeClock {
public:
    explicit FakeClock(time_t start) {
        now_ = start;
        slept_us_ = 0;
        plat::set_clock(plat::Clock{&FakeClock::now, &FakeClock::sleep});
    }
    ~FakeClock() { plat::reset_clock(); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void set(time_t t) { now_ = t; }
    void advance(long seconds) { now_ += seconds; }
    // Total time the code under test asked to sleep.
    long long slept_us() const { return slept_us_; }

private:
    static time_t now() { return now_; }
    static void sleep(long us) {
        slept_us_ += us;
        sub_us_ += us;
        now_ += static_cast<time_t>(sub_us_ / 1000000);
        sub_us_ %= 1000000;
    }
    static inline time_t now_ = 0;
    static inline long long slept_us_ = 0;
    static inline long long sub_us_ = 0;
};

}  // namespace zt
