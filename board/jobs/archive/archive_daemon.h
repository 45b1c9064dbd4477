// The archive process, third process of the board, forked by the poller: it
// watches for USB sticks and exports the archive onto them. It meets the
// poller only through two pipes carrying three-byte messages (code and two
// data bytes), plus the settings block that follows a confirmation.
#pragma once

#include <cstdint>

#include "base/archive_files.h"
#include "jobs/archive/archive_answers.h"
#include "jobs/archive/archive_process.h"

// The largest settings block: the identification block, the header line, the
// most settings registers the board carries as text, and ".:".
inline constexpr int SETTINGS_BLOK_MAX = 42 + HEADER_LINE_LEN + 4 * MAX_SETTINGS_REGS + 2;
inline constexpr int ARCHIVE_WAIT_MS = 100;

// The archive process's body on its own state; never returns.
[[noreturn]] void ArchiveDaemon(ArchiveProcess& a);
// ArchiveDaemon in its two parts, so that a test can take single steps:
// the start (sticks already present taken as known, command pipe
// non-blocking) and one pass of the loop.
void archive_daemon_init(ArchiveProcess& a);
void archive_daemon_step(ArchiveProcess& a);

// The code of the next command, its data bytes in d1 and d2; 0 when none
// arrives within ARCHIVE_WAIT_MS.
int wait_archive_job_command(ArchiveProcess& a, uint8_t* d1, uint8_t* d2);
// Reads the settings block that follows COPY_FILES_CONFIR into Settings_blok:
// the bytes read, or 0 when it is not complete within ARCHIVE_WAIT_MS.
int wait_archive_job_data(ArchiveProcess& a, int tag);
// Executes one command; the answer code to send.
int execut_archive_job_command(ArchiveProcess& a, int code, uint8_t d1, uint8_t d2);

// The archive process's stopwatch (monotonic: a "date" set by SCADA in the
// middle of a 100 ms window must neither end it at once nor stretch it), in
// milliseconds.
void arch_time_start(ArchiveProcess& a);
long arch_time_int(const ArchiveProcess& a);
