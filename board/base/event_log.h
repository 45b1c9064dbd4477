// The event log files in SYS_LOGS: csYYMM.log for the month, csYYMMDDhhmm.log
// when set aside by size, and their compressed forms csYYMM.gz, csYYMMDDhhmm.gz.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

// The open log stream for the current month, or nullptr. An empty month file
// is a new month: with a trusted clock the older logs are compressed, by a
// child whose pid goes into compressing.
FILE* CreatLogFile_YM(bool clock_trusted, pid_t& compressing);
// Sets a full current file aside, starts its compression (the child's pid into
// compressing), returns a fresh stream or nullptr.
FILE* CompressCurrentLogFile(const std::string& home_dir, pid_t& compressing);
// Forks a child that compresses every other ".log" file of dir, its pid into
// compressing; 0 in the caller (results fixed by the board's design).
int backing_up_old_log(const char* dir, const char* current_name, pid_t& compressing);

// The current month's file name for local time t ("cs2403.log").
std::string log_month_name(time_t t);

// The compressed name of a log: the name up to its first '.', then ".gz";
// for n > 0 ".<n>" comes before ".gz" (cs1303.2.gz), so a log whose archive
// name is taken (every cold boot before the clock is set writes the same
// month's file) keeps the stamp the supervisor sorts by.
std::string compressed_log_name(std::string_view log_name, int n);
inline constexpr int MAX_SAME_NAME_ARCHIVES = 1000;

// The current month's file opened afresh for appending, or nullptr. A process
// that must log long after its fork writes through this, not through its
// inherited copy of LogFd, which may name a file set aside or removed since.
FILE* open_current_log();
// What the compression child does, in the calling process: every ".log" file
// of dir other than current_name is compressed to <name up to its first '.'>.gz
// and removed only once that copy is completely written.
void compress_old_logs(const char* dir, const char* current_name);
