// Broken-down dates for tests: a date and time as the C library's tm.
#pragma once

#include <ctime>

namespace zt {

inline tm date_tm(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return t;
}

inline time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    tm t = date_tm(year, month, day, hour, minute, second);
    return timegm(&t);
}

inline time_t local_time(int year, int month, int day, int hour = 0, int minute = 0) {
    tm t = date_tm(year, month, day, hour, minute);
    return mktime(&t);
}

}  // namespace zt
