// The SU's clock words as they come off the line: su_date_argument gives
// MMDDhhmm20YY.ss of exactly those words when they name a real time (the
// calendar's own round trip decides, not the board's month table), and false
// with the buffer untouched otherwise; su_clock_valid agrees.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "../support/calendar.h"
#include "base/clock_setting.h"

namespace {

// Whether the calendar keeps the fields as they are rather than carrying them.
bool real_time(int year, int month, int day, int hour, int minute, int second) {
    tm t = zt::date_tm(year, month, day, hour, minute, second);
    t.tm_isdst = 0;
    if (timegm(&t) == static_cast<time_t>(-1)) return false;
    return t.tm_year == year - 1900 && t.tm_mon == month - 1 && t.tm_mday == day && t.tm_hour == hour &&
           t.tm_min == minute && t.tm_sec == second;
}

int two_digits(const char* at) {
    if (at[0] < '0' || at[0] > '9' || at[1] < '0' || at[1] > '9') __builtin_trap();
    return (at[0] - '0') * 10 + (at[1] - '0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const auto word = [data](int k) { return static_cast<uint16_t>(data[2 * k] << 8 | data[2 * k + 1]); };
    const uint16_t year = word(0), month_day = word(1), hour = word(2), min_sec = word(3);
    const int month = month_day >> 8, day = month_day & 0xFF, minute = min_sec >> 8, second = min_sec & 0xFF;
    const bool real = real_time(2000 + year % 100, month, day, hour, minute, second);

    if (su_clock_valid(year, month_day, hour, min_sec) != real) __builtin_trap();
    char out[16];
    memset(out, 0x5A, sizeof out);
    const bool made = su_date_argument(year, month_day, hour, min_sec, out);
    if (made != real) __builtin_trap();
    if (!made) {
        for (char c : out)
            if (c != 0x5A) __builtin_trap();
        return 0;
    }
    if (out[15] != '\0' || out[8] != '2' || out[9] != '0' || out[12] != '.') __builtin_trap();
    if (two_digits(out) != month || two_digits(out + 2) != day || two_digits(out + 4) != hour ||
        two_digits(out + 6) != minute || two_digits(out + 10) != year % 100 || two_digits(out + 13) != second)
        __builtin_trap();
    return 0;
}
