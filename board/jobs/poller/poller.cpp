/*
 * Runs the poller's endless cycle, in which the connection word in DataRegs chooses each turn
 * between a search through the addresses and one poll. A found SU sets the word to 1, and enough
 * missed polls in a row set it back to 0, which returns the cycle to searching. An answered poll
 * also drives the archive work, while repeated empty searches end in a reboot.
 */
#include "jobs/poller/poller.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/ipc.h"
#include "base/process_env.h"
#include "base/reboot_policy.h"
#include "base/register_map.h"
#include "common/platform.h"
#include "jobs/poller/archive_service.h"
#include "jobs/poller/archive_start.h"
#include "jobs/poller/channel_writer.h"
#include "jobs/poller/device_requests.h"
#include "jobs/poller/poller_process.h"

namespace {

void search_scan(Poller& poller) {
    bool found = false;
    for (int address = 1; address <= SEARCH_LAST_ADDRESS && !found; ++address) {
        sem_control(poller.gate);
        if (send_find_message(poller, address) == 0) continue;
        modbus_master_init_for_device(address - 1);
        send_status_message(poller, 1);
        poller.unit_find_flag = 1;
        poller.unit_find_counter = 0;
        poller.su_announced = false;
        found = true;
    }
    search_scan_ended(poller, found);
}

void poll_once(Poller& poller) {
    plat::sleep_ms(POLL_PERIOD_MS);
    sem_control(poller.gate);
    if (read_holding_regs(poller) == 0) {
        ++DataRegs[DW_POLL_FAILURES];
    } else {
        DataRegs[DW_POLL_FAILURES] = 0;
        if (DataRegs[DW_ARCHIVE_CLEAR] == 1) {
            // The local word is cleared even if the write to the SU fails; an SU still holding 1
            // then brings the request back with the next poll that reads it.
            archive_delete();
            // The SU learns the archive is gone from its own identification word.
            write_message(poller, DataRegs[DW_SU_ADDRESS], DW_ARCHIVE_CLEAR - DW_ID_BLOCK, 0);
            DataRegs[DW_ARCHIVE_CLEAR] = 0;
        }
        archive_job(poller);
    }
    if (DataRegs[DW_POLL_FAILURES] >= MAX_POLL_FAILURES) {
        char text[80];
        snprintf(text, sizeof text, "SU %d lost after %d missed polls", DataRegs[DW_SU_ADDRESS], DataRegs[DW_POLL_FAILURES]);
        plat::syslog_line(LOG_WARNING, text);
        DataRegs[DW_CONNECTION] = 0;
        // Without this reset, one missed poll after the SU is found again would at once count as
        // another loss.
        DataRegs[DW_POLL_FAILURES] = 0;
        sem_control(poller.gate);
        send_status_message(poller, 0);
    }
}

}  // namespace


void ModbusDaemon() {
    Poller poller;
    const std::string fifo = plat::path(CHANNEL_FIFO_PATH);
    if (!make_private_fifo(fifo)) {
        printf("Error while FIFO creating\n");
        // _exit does not flush stdio, so the message would be lost without this.
        fflush(stdout);
        _exit(0);
    }
    // A non-blocking open for writing fails while nobody reads the FIFO; the cycle starts anyway,
    // since write_channel_frame reopens it after a failed write.
    poller.to_server_fifo = open_private_fifo(fifo, O_WRONLY | O_NONBLOCK);
    printf("Modbus daemon started...\n");
    fflush(stdout);
    ArchiveDaemonStart(poller);
    poller.archive_ready = 0;
    poller.unit_find_flag = 0;
    poller.unit_find_counter = 0;
    ipckey = board_queue_key();
    mq_id = create_board_queue(ipckey);
    for (;;) {
        sem_control(poller.gate);
        modbus_master_job(poller);
    }
}

int modbus_master_job(Poller& poller) {
    switch (DataRegs[DW_CONNECTION]) {
        case 0: search_scan(poller); break;
        case 1: poll_once(poller); break;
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
void search_scan_ended(Poller& poller, bool found) {
    if (!found) ++poller.unit_find_counter;
    // Once an SU has been found, the third empty scan in a row reboots (3 > 2); before that it
    // takes the fortieth (40 > 39). A successful scan arrives here with the counter at 0.
    if ((poller.unit_find_flag == 1 && poller.unit_find_counter > EMPTY_SCANS_AFTER_FOUND) ||
        poller.unit_find_counter > EMPTY_SCANS_NEVER_FOUND)
        reboot_board(REBOOT_NO_DEVICE);
}
