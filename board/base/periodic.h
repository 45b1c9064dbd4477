// The rule for work due every so many seconds of the wall clock.
#pragma once

#include <ctime>

// Due when it never ran (last is 0), when the period has passed since, or when
// the clock was set back before the last run: a clock set backwards must not
// hold the work up until it catches up again.
constexpr bool period_elapsed(time_t last, time_t now, time_t period) {
    return last == 0 || now < last || now - last >= period;
}
