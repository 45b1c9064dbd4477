#include "monitor/program_choice.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "monitor/startup.h"

namespace mon {

namespace {

constexpr const char* PROGRAM_PREFIX = "zrn_board_";

// Digits at p as a number (saturating); false when there is no digit.
bool read_number(const char*& p, uint64_t& value) {
    if (*p < '0' || *p > '9') return false;
    value = 0;
    constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
    for (; *p >= '0' && *p <= '9'; ++p) {
        const auto digit = static_cast<uint64_t>(*p - '0');
        value = value > (most - digit) / 10 ? most : value * 10 + digit;
    }
    return true;
}

}  // namespace

std::optional<SoftVersion> soft_version(const char* name) {
    const char* p = strstr(name, PROGRAM_PREFIX);
    if (p == nullptr) return std::nullopt;
    p += strlen(PROGRAM_PREFIX);
    SoftVersion v;
    if (!read_number(p, v.major) || *p++ != '.') return std::nullopt;
    if (!read_number(p, v.minor) || *p++ != '.') return std::nullopt;
    // Anything after the third number ("zrn_board_2.0.0.bad", ".old") marks a
    // file set aside, never a newer program.
    if (!read_number(p, v.patch) || *p != '\0') return std::nullopt;
    return v;
}

int find_file(const char* pattern) {
    bool found = false;
    for_each_name(".", [&](const char* name) {
        found = strstr(name, pattern) != nullptr;
        return !found;
    });
    return found ? 1 : 0;
}

// Only files that can be run are candidates: a newest "version" that is a
// directory, a FIFO, a dangling link or not executable would start nothing,
// and the board would be rebooted every third cycle while a good older
// program sits beside it.
int get_file_list(FileList& file_list, const std::string& home) {
    return list_names(home.empty() ? std::string(".") : home, file_list, [&home](const char* name) {
        return strstr(name, PROGRAM_PREFIX) != nullptr && runnable(program_path(home, name));
    });
}

// A name without a version counts as older than any with one, so an odd file
// beside the programs is run only when nothing else is there.
int get_last_soft_vers(const FileList& file_list, int count) {
    const int n = std::min(count, static_cast<int>(FILE_LIST_SIZE));
    int newest = 0;
    std::optional<SoftVersion> best = n > 0 ? soft_version(file_list[0].data()) : std::nullopt;
    for (int i = 1; i < n; ++i) {
        const std::optional<SoftVersion> v = soft_version(file_list[static_cast<size_t>(i)].data());
        if (v && (!best || *v > *best)) {
            newest = i;
            best = v;
        }
    }
    return newest;
}

Choice choose_program(Monitor& monitor, int argc, const char* const argv[], const std::string& home,
                      FileName& program) {
    if (argc == 2 && strstr(argv[1], "zrn_board") != nullptr) {
        // A name too long for the program name buffer names no file this
        // supervisor may run.
        // The name must be the very file that would be started, not merely
        // part of some name in the working directory.
        if (strnlen(argv[1], NAME_SIZE) >= NAME_SIZE || find_file(argv[1]) == 0 ||
            !runnable(program_path(home, argv[1]))) {
            printf("Can't find file %s\n", argv[1]);
            return Choice::Nothing;
        }
        store_name(program, argv[1]);
        return Choice::Named;
    }
    const int count = get_file_list(monitor.file_list, home);
    if (count == 0) {
        printf("Can't find files 'zrn_board'\n");
        return Choice::Nothing;
    }
    program = monitor.file_list[static_cast<size_t>(get_last_soft_vers(monitor.file_list, count))];
    return Choice::Newest;
}

}  // namespace mon
