#include "poller.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive_daemon.h"
#include "archive_service.h"
#include "board_state.h"
#include "channel_writer.h"
#include "device_requests.h"
#include "ipc.h"
#include "platform.h"
#include "poller_state.h"
#include "process_env.h"
#include "reboot_policy.h"
#include "register_map.h"

namespace {

void search_scan() {
    bool found = false;
    for (int address = 1; address <= SEARCH_LAST_ADDRESS && !found; ++address) {
        sem_control();
        if (send_find_message(address) == 0) continue;
        modbus_master_init_for_device(address - 1);
        send_status_message(1);
        unit_find_flag = 1;
        unit_find_counter = 0;
        found = true;
    }
    search_scan_ended(found);
}

void poll_once() {
    plat::sleep_ms(POLL_PERIOD_MS);
    sem_control();
    if (read_holding_regs() == 0) {
        ++DataRegs[DW_POLL_FAILURES];
    } else {
        DataRegs[DW_POLL_FAILURES] = 0;
        if (DataRegs[DW_ARCHIVE_CLEAR] == 1) {
            archive_delete();
            // The SU learns the archive is gone from its own identification word.
            write_message(DataRegs[DW_SU_ADDRESS], DW_ARCHIVE_CLEAR - DW_ID_BLOCK, 0);
            DataRegs[DW_ARCHIVE_CLEAR] = 0;
        }
        archive_job();
    }
    if (DataRegs[DW_POLL_FAILURES] >= MAX_POLL_FAILURES) {
        DataRegs[DW_CONNECTION] = 0;
        DataRegs[DW_POLL_FAILURES] = 0;
        sem_control();
        send_status_message(0);
    }
}

}  // namespace

int ModbusDaemonStart() {
    fflush(stdout);
    if (LogFd != nullptr) fflush(LogFd);
    const pid_t board = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        printf("Error: Start Modbus daemon failed (%s)\n", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        // Nothing reads the frames of a poller whose board process is gone;
        // it must not live on polling the SU for nobody.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != board) _exit(0);
        // The board process's watch over its poller is not the poller's, nor
        // is what the board process does while its reboot is held.
        lock_wait_tick = nullptr;
        forget_parents_hold();
        ModbusDaemon();
        // The board process's exit handlers are not the poller's to run.
        _exit(0);
    }
    modbus_daemon_process_pid = pid;
    return 0;
}

void ModbusDaemon() {
    const std::string fifo = plat::path(CHANNEL_FIFO_PATH);
    if (!make_private_fifo(fifo)) {
        printf("Error while FIFO creating\n");
        fflush(stdout);
        _exit(0);
    }
    to_server_fifo = open_private_fifo(fifo, O_WRONLY | O_NONBLOCK);
    printf("Modbus daemon started...\n");
    fflush(stdout);
    ArchiveDaemonStart();
    archive_ready = 0;
    unit_find_flag = 0;
    unit_find_counter = 0;
    ipckey = board_queue_key();
    mq_id = create_board_queue(ipckey);
    for (;;) {
        sem_control();
        modbus_master_job();
    }
}

int modbus_master_job() {
    switch (DataRegs[DW_CONNECTION]) {
        case 0: search_scan(); break;
        case 1: poll_once(); break;
        default: break;
    }
    return 0;
}

void modbus_master_init_for_device(int search_index) {
    DataRegs[DW_SU_ADDRESS] = static_cast<uint16_t>(search_index + 1);
    DataRegs[DW_CONNECTION] = 1;
}

// A scan that found nobody counts; an SU that is gone for good (or never came)
// ends in a reboot that names the cause, rather than in the supervisor's
// anonymous one for a heartbeat that stopped.
void search_scan_ended(bool found) {
    if (!found) ++unit_find_counter;
    if ((unit_find_flag == 1 && unit_find_counter > EMPTY_SCANS_AFTER_FOUND) ||
        unit_find_counter > EMPTY_SCANS_NEVER_FOUND)
        reboot_board(REBOOT_NO_DEVICE);
}
