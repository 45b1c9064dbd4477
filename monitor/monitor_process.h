// The supervisor's own state: its name lists, the restart count and the
// monitor FIFO. main makes one and hands it to every step; the board program
// it starts never sees it.
#pragma once

#include <array>
#include <cstdint>

#include "monitor/dir_names.h"

namespace mon {

inline constexpr size_t LOGS_LIST_SIZE = 300;  // compressed logs looked at in one deletion
inline constexpr size_t FILE_LIST_SIZE = 20;   // program files looked at for the newest
using LogsFileList = std::array<FileName, LOGS_LIST_SIZE>;
using FileList = std::array<FileName, FILE_LIST_SIZE>;

struct Monitor {
    LogsFileList logs_file_list{};  // the compressed logs of the last look, in directory order
    int32_t iii = 0;                // restarts of the board since this supervisor started
    FileList file_list{};           // the program files of the last look, in directory order
    int to_monitor_fifo = -1;       // the monitor FIFO's read end, non-blocking; -1 when not open
};

}  // namespace mon
