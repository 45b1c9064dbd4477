#include "jobs/poller/archive_start.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/poller_state.h"
#include "base/process_env.h"
#include "jobs/archive/archive_daemon.h"

namespace {

bool g_daemon_ended = false;
// What the archive processes this poller starts write the export through.
ExportIo g_archive_io;

void set_nonblocking(int fd) {
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void drain(int fd) {
    if (fd < 0) return;
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::array<uint8_t, 4096> junk{};
    while (read(fd, junk.data(), junk.size()) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
}

}  // namespace

int ArchiveDaemonStart(const ExportIo& io) {
    g_archive_io = io;
    // Pipes kept from an archive process that ended serve its successor.
    if (archive_pipes_Raj_WD[0] < 0) {
        if (pipe(archive_pipes_Raj_WD) != 0) {
            archive_pipes_Raj_WD[0] = archive_pipes_Raj_WD[1] = -1;
            return 0;
        }
        if (pipe(archive_pipes_RD_Waj) != 0) {
            close(archive_pipes_Raj_WD[0]);
            close(archive_pipes_Raj_WD[1]);
            archive_pipes_Raj_WD[0] = archive_pipes_Raj_WD[1] = -1;
            archive_pipes_RD_Waj[0] = archive_pipes_RD_Waj[1] = -1;
            return 0;
        }
    }
    fflush(stdout);
    if (LogFd != nullptr) fflush(LogFd);
    const pid_t poller = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        printf("Error: Start Archive daemon failed (%s)\n", strerror(errno));
        fflush(stdout);
        return -1;
    }
    if (pid == 0) {
        // An archive process without its poller would answer nobody and keep
        // a stick mounted; it ends with the poller, and so with the board.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != poller) _exit(0);
        ArchiveProcess archive;
        archive.commands_fd = archive_pipes_RD_Waj[0];
        archive.answers_fd = archive_pipes_Raj_WD[1];
        archive.io = g_archive_io;
        ArchiveDaemon(archive);
    }
    archive_daemon_process_pid = pid;
    set_nonblocking(archive_pipes_Raj_WD[0]);
    return 0;
}

bool archive_daemon_ended() {
    if (archive_daemon_process_pid <= 0) return g_daemon_ended;
    int status = 0;
    const pid_t r = waitpid(archive_daemon_process_pid, &status, WNOHANG);
    if (r == archive_daemon_process_pid || (r < 0 && errno == ECHILD)) {
        archive_daemon_process_pid = -1;
        g_daemon_ended = true;
    }
    return g_daemon_ended;
}

void archive_daemon_restart_if_ended() {
    if (!archive_daemon_ended()) return;
    g_daemon_ended = false;
    // What the ended process left half written or unread is no message for
    // its successor.
    drain(archive_pipes_RD_Waj[0]);
    drain(archive_pipes_Raj_WD[0]);
    ArchiveDaemonStart(g_archive_io);
}

void archive_daemon_watch_reset() { g_daemon_ended = false; }
