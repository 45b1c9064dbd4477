// What every process of the board inherits from the start-up: the home
// directory, the diagnostics switch, the log stream, the time text, the banner
// and the fatal stop. The board process sets these up; the poller and the
// archive process carry their copies across the fork.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/cli.h"

inline constexpr const char* SOFT_VERSION_TEXT = cli::VERSION;
inline constexpr const char* START_LINE_TEXT = "ZRN-01 log started ";

extern std::string home;    // empty, or a directory path ending in '/'
extern uint32_t work_mode;  // bit 0: diagnostics ("-d")
extern FILE* LogFd;
// The board process, parent of the poller and grandparent of the archive
// process; 0 before the start-up has set it.
extern pid_t board_process_pid;

// Diagnostic output on standard output is wanted ("-d").
inline bool diagnostics() { return (work_mode & 1) != 0; }

// The 24-character local time with its newline, as ctime gives it.
const char* time_text(time_t t);

// A line that says what went wrong or why something is not done: on standard
// output, and in the log with the time.
void report_line(const std::string& text);
// The same line, and in the system log at `priority` (LOG_ERR, LOG_WARNING,
// LOG_NOTICE, LOG_INFO): for a change of state an integrator looks for there.
void report_line(const std::string& text, int priority);

// A call on a file whose data must survive failed (call is "write",
// "fsync", "rename", ...): said once with the system's error text, on
// standard output and in the log, and not again while that file keeps
// failing. report_flash_ok marks the file well again, so that a new failure
// after the recovery is said anew.
void report_flash_failure(const std::string& path, const char* call, int err);
void report_flash_ok(const std::string& path);
// A new copy, on flash, takes path's name in one step, and dir (the
// directory both are in) is synced so that the name survives a power cut. A
// rename that fails leaves the old version, whole, where it was; a directory
// not synced leaves either version after a power cut. Either is said once.
bool rename_into_place(const std::string& temp, const std::string& path, const std::string& dir);

// Fatal stop: logged, exit status `code`. Never returns.
[[noreturn]] void EXIT(int code);
// The five-line banner, on standard output and into the log.
void start_head_print();
// The line that opens a log's account of a start, with the time t.
void write_start_line(time_t t);
