#include "clock.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main.h"
#include "platform.h"
#include "registers.h"

namespace {

constexpr const char* FALLBACK_DATE = "030303032013.03";

// Runs "date <arg>" with the argument as one word: the text came from a file
// or from the SU and must never reach a shell.
void run_date(const char* arg) {
    const char* const argv[] = {"date", arg, nullptr};
    plat::run(argv);
}

// The date file's line as a shell would have seen it: surrounding blanks and
// the line end gone. A blank line gave a bare "date", which sets nothing.
void run_date_from_line(const char* line) {
    std::string_view text(line);
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        const char* const argv[] = {"date", nullptr};
        plat::run(argv);
        return;
    }
    text = text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
    run_date(std::string(text).c_str());
}

// Two characters: '0' and the digit below 10, else the first two digits.
void two_chars(char out[3], unsigned v) {
    char text[12];
    snprintf(text, sizeof text, "%u", v);
    if (v < 10) {
        out[0] = '0';
        out[1] = text[0];
    } else {
        out[0] = text[0];
        out[1] = text[1];
    }
    out[2] = '\0';
}

}  // namespace

int set_time_and_date_approximately() {
    const std::string file = home + "SETTINGS/current_time";
    FILE* f = fopen(file.c_str(), "a+");
    if (f == nullptr) {
        printf("Can not open file 'current_time'");
        fflush(stdout);
        return -1;
    }
    rewind(f);
    char line[100];
    char command[128];
    if (fgets(line, sizeof line, f) != nullptr) {
        snprintf(command, sizeof command, "date %s", line);
        printf("*********** NEW DATE2: %s", command);
        printf("Command:  %s\n", command);
        run_date_from_line(line);
    } else {
        snprintf(command, sizeof command, "date %s", FALLBACK_DATE);
        printf("*********** NEW DATE1: %s", command);
        printf("Command:  %s\n", command);
        run_date(FALLBACK_DATE);
    }
    if (fclose(f) != 0) {
        printf("Can not close file 'current_time'");
        fflush(stdout);
        return -1;
    }
    return 0;
}

void set_time_and_date() {
    if (DataRegs[DW_SU_YEAR] >= 100) DataRegs[DW_SU_YEAR] %= 100;
    char month[3], day[3], hour[3], minute[3], year[3], second[3];
    two_chars(month, DataRegs[DW_SU_MONTH_DAY] >> 8);
    two_chars(day, DataRegs[DW_SU_MONTH_DAY] & 0xFF);
    two_chars(hour, DataRegs[DW_SU_HOUR]);
    two_chars(minute, DataRegs[DW_SU_MIN_SEC] >> 8);
    two_chars(year, DataRegs[DW_SU_YEAR]);
    two_chars(second, DataRegs[DW_SU_MIN_SEC] & 0xFF);

    char tz[32];
    snprintf(tz, sizeof tz, "MSK-%d", 0);
    setenv("TZ", tz, 1);
    tzset();
    printf("Command: %s\n", tz);

    char arg[32];
    snprintf(arg, sizeof arg, "%s%s%s%s20%s.%s", month, day, hour, minute, year, second);
    printf("Command: date %s\n", arg);
    fflush(stdout);
    run_date(arg);
}
