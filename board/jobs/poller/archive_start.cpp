/*
 * Starts the archive process as a child joined to the poller by two pipes, one for commands and
 * one for answers, and replaces it once it has ended. The poller keeps both ends of both pipes
 * open, so they outlast a child and pass to the next one. An end is noticed only when the poller
 * asks, and is remembered until the restart clears it.
 */
#include "jobs/poller/archive_start.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/child_start.h"
#include "common/platform.h"
#include "jobs/archive/archive_daemon.h"
#include "jobs/poller/poller_process.h"

namespace {

void set_nonblocking(int fd) {
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void drain(int fd) {
    if (fd < 0) return;
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // Non-blocking for the loop alone: an empty pipe whose write end is still open would otherwise
    // hold the read for ever. The flag belongs to the open pipe, which the successor inherits, so
    // the old flags are put back.
    std::array<uint8_t, 4096> junk{};
    while (read(fd, junk.data(), junk.size()) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
}

}  // namespace

int ArchiveDaemonStart(Poller& poller) {
    // Pipes kept from an archive process that ended serve its successor.
    if (poller.archive_pipes_Raj_WD[0] < 0) {
        if (pipe(poller.archive_pipes_Raj_WD) != 0) {
            poller.archive_pipes_Raj_WD[0] = poller.archive_pipes_Raj_WD[1] = -1;
            return 0;
        }
        if (pipe(poller.archive_pipes_RD_Waj) != 0) {
            // A first descriptor below 0 is what marks the pipes as missing, so a half-made set is
            // undone whole.
            close(poller.archive_pipes_Raj_WD[0]);
            close(poller.archive_pipes_Raj_WD[1]);
            poller.archive_pipes_Raj_WD[0] = poller.archive_pipes_Raj_WD[1] = -1;
            poller.archive_pipes_RD_Waj[0] = poller.archive_pipes_RD_Waj[1] = -1;
            return 0;
        }
    }
    const pid_t pid = start_child();
    if (pid < 0) {
        printf("Error: Start Archive daemon failed (%s)\n", strerror(errno));
        fflush(stdout);
        return -1;
    }
    if (pid == 0) {
        ArchiveProcess archive;
        archive.commands_fd = poller.archive_pipes_RD_Waj[0];
        archive.answers_fd = poller.archive_pipes_Raj_WD[1];
        archive.io = poller.archive_io;
        ArchiveDaemon(archive);
    }
    poller.archive_daemon_process_pid = pid;
    // The archive job reads this end on each pass and must go on when no answer waits.
    set_nonblocking(poller.archive_pipes_Raj_WD[0]);
    return 0;
}

bool archive_daemon_ended(Poller& poller) {
    // Zero or a negative pid would make waitpid take other children.
    if (poller.archive_daemon_process_pid <= 0) return poller.archive_daemon_end_seen;
    int status = 0;
    const pid_t r = waitpid(poller.archive_daemon_process_pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as ended, without a
    // status; 0 means it still runs.
    if (r == poller.archive_daemon_process_pid || (r < 0 && errno == ECHILD)) {
        poller.archive_daemon_process_pid = -1;
        poller.archive_daemon_end_seen = true;
        poller.archive_daemon_end = r > 0 ? child_end_text(status) : "not to be collected";
    }
    return poller.archive_daemon_end_seen;
}

void archive_daemon_restart_if_ended(Poller& poller) {
    if (!archive_daemon_ended(poller)) return;
    poller.archive_daemon_end_seen = false;
    // What the ended process left half written or unread is no message for
    // its successor.
    drain(poller.archive_pipes_RD_Waj[0]);
    drain(poller.archive_pipes_Raj_WD[0]);
    const std::string why = "Archive daemon ended (" + poller.archive_daemon_end + "), started again";
    plat::syslog_line(LOG_WARNING, why.c_str());
    ArchiveDaemonStart(poller);
}

