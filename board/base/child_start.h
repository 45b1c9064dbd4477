// The start of the board's own child processes (the poller, the archive
// process): what a child must not take from its parent is dropped in one
// place, so that no start forgets any of it.
#pragma once

#include <sys/types.h>

#include <string>

// Forks after flushing what the child would otherwise write a second time.
// In the child (0 returned): it ends when its parent does, it ends at once
// when the parent is already gone, and a held reboot of the parent is not its
// own. In the parent: the child's pid, or -1 when fork failed (errno says why).
pid_t start_child();

// How a collected child ended, as a journal line says it: "exit status 1",
// "signal 9 (Killed)".
std::string child_end_text(int wait_status);
