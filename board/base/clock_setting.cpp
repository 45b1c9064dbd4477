/*
 * Sets the system clock by running date, from one of two sources. At start-up it takes the first
 * line of the date file if that has the accepted form, otherwise a fixed fallback date, and a
 * refused line goes back to the caller as text. Later it checks the clock words in DataRegs as a
 * calendar time before formatting them, and an invalid time leaves both clock and time zone alone.
 */
#include "base/clock_setting.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/process_env.h"
#include "base/register_map.h"
#include "common/platform.h"

namespace {

constexpr const char* FALLBACK_DATE = "030303032013.03";

// Runs "date <arg>" with the argument as one word: the text came from a file
// or from the SU and must never reach a shell.
void run_date(const char* arg) {
    const char* const argv[] = {"date", arg, nullptr};
    plat::run(argv);
}

void run_fallback_date() {
    char command[64];
    snprintf(command, sizeof command, "date %s", FALLBACK_DATE);
    printf("*********** NEW DATE1: %s", command);
    printf("Command:  %s\n", command);
    run_date(FALLBACK_DATE);
}

void refuse_date_line(const char* line, std::string& refusal) {
    std::string_view text(line);
    text = text.substr(0, text.find_first_of("\r\n"));
    refusal = "Wrong date in 'current_time': " + std::string(text) + "\n";
    printf("%s", refusal.c_str());
}

bool all_digits(std::string_view s) {
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

int days_in_month(int year, int month) {
    // February stands at 29 here and is cut to 28 outside leap years, so 2000 and 2024 keep 29
    // while 2023 gets 28.
    static constexpr int DAYS[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && !(year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 28;
    return DAYS[month - 1];
}

}  // namespace

int set_time_and_date_approximately(std::string& refusal) {
    const std::string file = home + "SETTINGS/current_time";
    FILE* f = plat::fopen_regular(file.c_str(), "a+");
    if (f == nullptr) {
        printf("Can not open file 'current_time'");
        fflush(stdout);
        return -1;
    }
    // Append mode leaves the first read position to the C library, so it is set to the start
    // explicitly.
    rewind(f);
    char line[100];
    char command[128];
    if (fgets(line, sizeof line, f) != nullptr) {
        snprintf(command, sizeof command, "date %s", line);
        const std::optional<std::string> arg = date_file_argument(line);
        if (arg) {
            printf("*********** NEW DATE2: %s", command);
            printf("Command:  %s\n", command);
            // A null pointer ends the argument list right after date; an empty string would still
            // count as an argument.
            run_date(arg->empty() ? nullptr : arg->c_str());
        } else {
            refuse_date_line(line, refusal);
            run_fallback_date();
        }
    } else {
        run_fallback_date();
    }
    if (fclose(f) != 0) {
        printf("Can not close file 'current_time'");
        fflush(stdout);
        return -1;
    }
    return 0;
}

std::optional<std::string> date_file_argument(std::string_view line) {
    const size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::string();
    // A non-blank was found above, so the search from the end cannot fail.
    const std::string_view text = line.substr(first, line.find_last_not_of(" \t\r\n") + 1 - first);
    const size_t dot = text.find('.');
    const std::string_view main = text.substr(0, dot);
    if (dot != std::string_view::npos) {
        const std::string_view seconds = text.substr(dot + 1);
        if (seconds.size() != 2 || !all_digits(seconds)) return std::nullopt;
    }
    // Requiring digits keeps out a leading dash; whether month or hour is in range is left to date
    // itself.
    if ((main.size() != 8 && main.size() != 10 && main.size() != 12) || !all_digits(main)) return std::nullopt;
    return std::string(text);
}

bool su_clock_valid(uint16_t year, uint16_t month_day, uint16_t hour, uint16_t min_sec) {
    const int month = month_day >> 8;
    const int day = month_day & 0xFF;
    // Checked first because days_in_month uses month - 1 as an index: month 0 or 13 would read
    // outside its table.
    if (month < 1 || month > 12 || day < 1) return false;
    if (day > days_in_month(2000 + year % 100, month)) return false;
    return hour < 24 && (min_sec >> 8) < 60 && (min_sec & 0xFF) < 60;
}

bool su_date_argument(uint16_t year, uint16_t month_day, uint16_t hour, uint16_t min_sec, char (&out)[16]) {
    year %= 100;
    if (!su_clock_valid(year, month_day, hour, min_sec)) return false;
    // Every field is below 100 here, so each takes exactly two characters.
    const unsigned month = month_day >> 8u, day = month_day & 0xFFu, minute = min_sec >> 8u, second = min_sec & 0xFFu;
    // Year 24, month_day 0x0305, hour 14 and min_sec 0x1E0F give 030514302024.15, whose 15
    // characters and zero byte fill out exactly.
    const int n = snprintf(out, sizeof out, "%02u%02u%02u%02u20%02u.%02u", month, day, unsigned{hour}, minute,
                           unsigned{year}, second);
    return n == static_cast<int>(sizeof out) - 1;
}

void set_time_and_date() {
    // Reduced in the register itself, since su_date_argument changes only its own copy.
    if (DataRegs[DW_SU_YEAR] >= 100) DataRegs[DW_SU_YEAR] %= 100;
    char arg[16];
    if (!su_date_argument(DataRegs[DW_SU_YEAR], DataRegs[DW_SU_MONTH_DAY], DataRegs[DW_SU_HOUR], DataRegs[DW_SU_MIN_SEC],
                          arg)) {
        if (diagnostics()) printf("SU clock is not a valid time\n");
        return;
    }

    char tz[32];
    // Gives MSK-0, a zone with no offset, so local time equals UTC in this process from here on.
    snprintf(tz, sizeof tz, "MSK-%d", 0);
    setenv("TZ", tz, 1);
    tzset();
    printf("Command: %s\n", tz);

    printf("Command: date %s\n", arg);
    fflush(stdout);
    run_date(arg);
}
