// Which zrn_board program file the supervisor runs: the one named on its
// command line, or the newest installed beside it.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "monitor/monitor_process.h"

namespace mon {

// 1 when an entry of the working directory has a name containing `pattern`,
// else 0: results fixed by the board's design.
int find_file(const char* pattern);
// Fills file_list with the names in `home` (the working directory when empty)
// that contain "zrn_board_"; their number.
int get_file_list(FileList& file_list, const std::string& home);
// Index in file_list of the newest version among the first `count` names.
int get_last_soft_vers(const FileList& file_list, int count);

// The three numbers after "zrn_board_", compared as numbers field by field.
struct SoftVersion {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    auto operator<=>(const SoftVersion&) const = default;
};
// None when the name carries no "zrn_board_<n>.<n>.<n>".
std::optional<SoftVersion> soft_version(const char* name);

enum class Choice { Named, Newest, Nothing };
// The program file for this command line. Nothing after saying why nothing
// can be run; Named when the command line named the file. The newest is
// looked for in the monitor's file_list.
Choice choose_program(Monitor& monitor, int argc, const char* const argv[], const std::string& home,
                      FileName& program);

}  // namespace mon
