// The poller's side of the archive process's life: its start, and a process
// that has ended reaped and replaced, so that a crash of the archive process
// does not end exports until the next reboot.
#pragma once

#include "jobs/archive/archive_process.h"

// Creates the pipes and forks the archive process, whose exports write
// through io (and so do those of the processes that replace it); 0, or -1
// when fork failed. Results fixed by the board's design.
int ArchiveDaemonStart(const ExportIo& io = ExportIo{});
// True once the archive process has ended (it is reaped here).
bool archive_daemon_ended();
void archive_daemon_restart_if_ended();
// Forgets a recorded end; for a freshly started poller.
void archive_daemon_watch_reset();
