// The event log files in SYS_LOGS.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

// A log-compression child still to be collected, 0 when none.
extern pid_t log_file_process_pid;

// The open log stream for the current month, or nullptr.
FILE* CreatLogFile_YM();
// Sets a full current file aside, starts its compression, returns a fresh stream or nullptr.
FILE* CompressCurrentLogFile(const std::string& home_dir);
// Forks a child that compresses every other ".log" file of dir; 0 in the caller.
int backing_up_old_log(const char* dir, const char* current_name);
