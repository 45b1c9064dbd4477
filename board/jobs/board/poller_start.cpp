#include "jobs/board/poller_start.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/child_start.h"
#include "jobs/poller/poller.h"

int ModbusDaemonStart(BoardProcess& board) {
    const pid_t pid = start_child();
    if (pid < 0) {
        printf("Error: Start Modbus daemon failed (%s)\n", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        ModbusDaemon();
        // The board process's exit handlers are not the poller's to run.
        _exit(0);
    }
    board.modbus_daemon_process_pid = pid;
    return 0;
}
