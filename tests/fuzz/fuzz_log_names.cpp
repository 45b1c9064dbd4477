// Log names from outside: the month file's name for any clock value, and the
// archive name for any file name found in the log directory with any number.
// The month name is always csYYMM.log with a real month (the calendar here is
// computed independently, in UTC); an archive name keeps the log's name up to
// its first '.', stays in the log's directory, never is the log itself, and
// different numbers never give the same name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "base/event_log.h"

namespace {

// Year and month of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& year, int& month) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

void check_month_name(time_t t) {
    const std::string name = log_month_name(t);
    char want[16];
    if (name.size() != 10 || name.compare(0, 2, "cs") != 0 || name.compare(6, 4, ".log") != 0) __builtin_trap();
    for (size_t i = 2; i < 6; ++i)
        if (name[i] < '0' || name[i] > '9') __builtin_trap();
    const int64_t days = t / 86400 - (t % 86400 < 0 ? 1 : 0);
    int64_t year = 0;
    int month = 0;
    civil_from_days(days, year, month);
    // A year the C library cannot hold in a tm is beyond any clock; there only
    // the form is promised.
    if (year - 1900 > INT32_MAX || year - 1900 < INT32_MIN) return;
    const int64_t yy = year < 2000 ? 0 : (year - 2000) % 100;
    snprintf(want, sizeof want, "cs%02d%02d.log", static_cast<int>(yy), month);
    if (name != want) __builtin_trap();
}

void check_archive_names(std::string_view log, int n, int m) {
    const std::string a = compressed_log_name(log, n);
    const std::string_view stem = log.substr(0, log.find('.'));
    const std::string_view rest = std::string_view(a).substr(std::min(stem.size(), a.size()));
    if (a.compare(0, stem.size(), stem) != 0 || a.size() < stem.size() + 3) __builtin_trap();
    if (rest.substr(rest.size() - 3) != ".gz") __builtin_trap();
    const std::string_view middle = rest.substr(0, rest.size() - 3);
    if (n > 0 ? middle != "." + std::to_string(n) : !middle.empty()) __builtin_trap();
    if (stem.find('/') == std::string_view::npos && a.find('/') != std::string::npos) __builtin_trap();
    if (log.find(".log") != std::string_view::npos && a == log) __builtin_trap();
    if (n >= 0 && m >= 0 && n != m && a == compressed_log_name(log, m)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool utc = (setenv("TZ", "UTC0", 1) == 0 && (tzset(), true));
    (void)utc;
    if (size < 16) return 0;
    int64_t t = 0;
    memcpy(&t, data, sizeof t);
    check_month_name(static_cast<time_t>(t));
    check_month_name(static_cast<time_t>(static_cast<int32_t>(t)));  // the board's 32-bit clock
    int32_t n = 0, m = 0;
    memcpy(&n, data + 8, sizeof n);
    memcpy(&m, data + 12, sizeof m);
    // An exact-size copy of the name, so any read past it is caught.
    const std::string log(reinterpret_cast<const char*>(data + 16), size - 16);
    check_archive_names(log, n % (2 * MAX_SAME_NAME_ARCHIVES), m % (2 * MAX_SAME_NAME_ARCHIVES));
    check_archive_names(log, n, m);
    return 0;
}
