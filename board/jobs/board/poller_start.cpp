#include "jobs/board/poller_start.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/ipc.h"
#include "base/process_env.h"
#include "base/reboot_policy.h"
#include "jobs/poller/poller.h"

int ModbusDaemonStart(BoardProcess& board) {
    fflush(stdout);
    if (LogFd != nullptr) fflush(LogFd);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        printf("Error: Start Modbus daemon failed (%s)\n", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        // Nothing reads the frames of a poller whose board process is gone;
        // it must not live on polling the SU for nobody.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(0);
        // What the board process does while its reboot is held is not the poller's.
        forget_parents_hold();
        ModbusDaemon();
        // The board process's exit handlers are not the poller's to run.
        _exit(0);
    }
    board.modbus_daemon_process_pid = pid;
    return 0;
}
