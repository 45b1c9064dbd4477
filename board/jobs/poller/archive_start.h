// The poller's side of the archive process's life: its start, and a process
// that has ended reaped and replaced, so that a crash of the archive process
// does not end exports until the next reboot.
#pragma once

#include "jobs/poller/poller_process.h"

// Creates the pipes and forks the archive process, whose exports write
// through the poller's archive_io (and so do those of the processes that
// replace it); 0, or -1 when fork failed. Results fixed by the board's design.
int ArchiveDaemonStart(Poller& poller);
// True once the archive process has ended (it is reaped here).
bool archive_daemon_ended(Poller& poller);
void archive_daemon_restart_if_ended(Poller& poller);
