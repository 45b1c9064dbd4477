// Keeps the board's event log directory SYS_LOGS below its size limit by
// deleting compressed logs, oldest first.
#pragma once

#include <string>

#include "monitor/monitor_process.h"

namespace mon {

inline constexpr int LOGS_LIMIT_MB = 19;     // trimmed while the size reads above this
inline constexpr int DELETIONS_PER_CHECK = 40;
inline constexpr long DELETE_PAUSE_S = 3;

// Whole megabytes of SYS_LOGS by "du -h"; 0 when it cannot be told.
int get_logs_size(const std::string& home);
// Fills logs_file_list with the compressed logs whose names contain `pattern`.
int get_arch_count(LogsFileList& logs_file_list, const char* pattern, const std::string& home);
// Index of the oldest of the first `count` logs by the stamp in their names.
int get_old_arch(const LogsFileList& logs_file_list, int count);
// Deletes the monitor's logs_file_list[index] from SYS_LOGS.
void del_old_arch(Monitor& monitor, int index, const std::string& home);

// The check the watch loop runs every fourth cycle.
void log_space_check(Monitor& monitor, const std::string& home);

// The size in whole megabytes of a "du -h" line ("21.5M\tpath" is 21).
int du_megabytes(const char* line);

}  // namespace mon
