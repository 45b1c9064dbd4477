// What the supervisor reads from outside, any bytes: a "du -h" line, program
// file names with their versions, and log names with their date stamps.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "monitor/log_space.h"
#include "monitor/program_choice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the string and its terminator, so any read past it is caught.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const char* s = text.data();

    const int mb = mon::du_megabytes(s);
    if (mb < 0 || (mb > 0 && (s[0] < '0' || s[0] > '9'))) __builtin_trap();

    if (mon::soft_version(s) && strstr(s, "zrn_board_") == nullptr) __builtin_trap();

    // Each line a name in both lists; a name that does not fit is refused whole.
    mon::Monitor monitor;
    auto& logs_file_list = monitor.logs_file_list;
    auto& file_list = monitor.file_list;
    int count = 0;
    for (const char* line = s; *line != '\0' && count < static_cast<int>(mon::LOGS_LIST_SIZE);) {
        const char* end = strchr(line, '\n');
        const std::string name(line, end != nullptr ? static_cast<size_t>(end - line) : strlen(line));
        const bool stored = mon::store_name(logs_file_list[static_cast<size_t>(count)], name.c_str());
        if (stored != (strlen(name.c_str()) < mon::NAME_SIZE)) __builtin_trap();
        if (stored && strcmp(logs_file_list[static_cast<size_t>(count)].data(), name.c_str()) != 0) __builtin_trap();
        if (stored && count < static_cast<int>(mon::FILE_LIST_SIZE)) file_list[static_cast<size_t>(count)] = logs_file_list[static_cast<size_t>(count)];
        if (stored) ++count;
        if (end == nullptr) break;
        line = end + 1;
    }
    const int oldest = mon::get_old_arch(logs_file_list, count);
    if (oldest < 0 || (count > 0 && oldest >= count) || (count == 0 && oldest != 0)) __builtin_trap();
    const int listed = count < static_cast<int>(mon::FILE_LIST_SIZE) ? count : static_cast<int>(mon::FILE_LIST_SIZE);
    const int newest = mon::get_last_soft_vers(file_list, listed);
    if (newest < 0 || (listed > 0 && newest >= listed) || (listed == 0 && newest != 0)) __builtin_trap();
    return 0;
}
