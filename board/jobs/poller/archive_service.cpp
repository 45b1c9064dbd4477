#include "jobs/poller/archive_service.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/archive_files.h"
#include "base/archive_messages.h"
#include "base/ipc.h"
#include "base/periodic.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "base/su_types.h"
#include "common/platform.h"
#include "jobs/poller/archive_start.h"
#include "jobs/poller/channel_writer.h"
#include "jobs/poller/device_requests.h"
#include "jobs/poller/poller_process.h"

namespace {

// Poll on the answer pipe between looks, rather than spinning on it.
constexpr int ANSWER_WAIT_MS = 100;

// Every status the job sets reaches the board process and the SU's own
// identification word.
void publish_arch_status(Poller& poller, uint16_t status) {
    DataRegs[DW_ARCHIVE_STATUS] = status;
    sem_control(poller.gate);
    send_arch_status_message(poller, static_cast<uint8_t>(status));
    write_message(poller, DataRegs[DW_SU_ADDRESS], DW_ARCHIVE_STATUS - DW_ID_BLOCK, status);
}

void send_command(Poller& poller, uint8_t code, uint8_t d1, uint8_t d2) {
    const std::array<uint8_t, MESSAGE_LEN> msg{code, d1, d2};
    const ssize_t written = write(poller.archive_pipes_RD_Waj[1], msg.data(), msg.size());
    (void)written;  // a lost command shows as the archive process's time-out
}

void confirm_copy(Poller& poller) {
    const int32_t size = poller.Settings_blok_size;
    if (diagnostics()) printf("COPY_FILES_CONFIR send   Settings_blok_size = %d\n", size);
    send_command(poller, COPY_FILES_CONFIR, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xFF));
    plat::sleep_ms(10);
    // One write, so that the block arrives whole within the archive process's
    // 100 ms; never more than the block holds.
    const size_t len = std::min(static_cast<size_t>(std::max(size, 0)), poller.Settings_blok.size());
    const ssize_t written = write(poller.archive_pipes_RD_Waj[1], poller.Settings_blok.data(), len);
    (void)written;  // a short block fails the export in the archive process
    poller.export_handed_over = 1;
    publish_arch_status(poller, 101);
}

// False for a request denied: no export goes on, and the writer's period
// runs on, or the settings it waits for would never be read while a stick
// keeps asking.
bool relay_answer(Poller& poller, const std::array<uint8_t, MESSAGE_LEN>& msg) {
    switch (msg[0]) {
        case COPY_FILES_REQ:
            if (diagnostics()) printf("COPY_FILES_REQ\n");
            if (poller.archive_ready == 0) {
                if (diagnostics()) printf("COPY_FILES_DENIED send\n");
                send_command(poller, COPY_FILES_DENIED, 0, 0);
                fflush(stdout);
                return false;
            }
            confirm_copy(poller);
            break;
        case COPY_FILES_PROCESS:
            if (diagnostics()) printf("COPY_FILES_PROCESS\n");
            publish_arch_status(poller, msg[1]);
            break;
        case COPY_FILES_END:
            if (diagnostics()) printf("COPY_FILES_END\n");
            poller.export_handed_over = 0;
            publish_arch_status(poller, EXPORT_ENDED);
            break;
        default: break;
    }
    fflush(stdout);
    return true;
}

// An export in progress (1..100, or 101 with the block handed over) that the
// archive process no longer carries on: it has ended, or it has been silent
// for longer than any healthy export is, or it was never this poller's. The
// SU keeps the last status it was told: after a power cut in the middle of an
// export, the board that starts again reads a progress value nobody will ever
// move on; waiting out the silence would hold the records and the next
// export back for a minute.
bool export_abandoned(Poller& poller, time_t now, time_t last_answer) {
    return now - last_answer >= ARCHIVE_ANSWER_LIMIT_S || poller.archive_daemon_process_pid <= 0 || archive_daemon_ended(poller) ||
           poller.export_handed_over == 0;
}

}  // namespace

// Runs after every answered poll. With no export under way it takes one
// answer, runs the writer when due and returns; during an export it stays,
// relaying answers, until the final status has stood for ten seconds.
void archive_job(Poller& poller) {
    // An archive process that ended is replaced between exports; one that
    // ended in the middle of an export first has that export failed below.
    const uint16_t status = DataRegs[DW_ARCHIVE_STATUS];
    if (status == 0 || status > 101) archive_daemon_restart_if_ended(poller);
    // The silence of an export, the writer's period and the ten seconds a
    // final status stands are timed on a clock nobody sets: a date set by
    // SCADA, or to the SU's clock, must neither fail a healthy export nor
    // cut those ten seconds short.
    time_t last_answer = plat::monotonic_now();
    for (;;) {
        const time_t now = plat::monotonic_now();
        std::array<uint8_t, MESSAGE_LEN> msg{};
        if (read(poller.archive_pipes_Raj_WD[0], msg.data(), msg.size()) > 0 && relay_answer(poller, msg)) {
            poller.OldArchServerTime = now;
            last_answer = plat::monotonic_now();
        }
        if (period_elapsed(poller.OldArchServerTime, now, ARCHIVE_WRITER_PERIOD_S)) {
            if (DataRegs[DW_ARCHIVE_STATUS] > 101) {
                // Only the board process learns of the end of the export.
                DataRegs[DW_ARCHIVE_STATUS] = 0;
                sem_control(poller.gate);
                send_arch_status_message(poller, 0);
                return;
            }
            poller.OldArchServerTime = now;
            if (DataRegs[DW_ARCHIVE_STATUS] == 0) ArchiveServer(poller);
        }
        if (DataRegs[DW_ARCHIVE_STATUS] == 0) return;
        if (DataRegs[DW_ARCHIVE_STATUS] <= 101) {
            const time_t quiet_now = plat::monotonic_now();
            // A test's clock set back starts the count of silence again.
            if (quiet_now < last_answer) last_answer = quiet_now;
            if (export_abandoned(poller, quiet_now, last_answer)) {
                // Failed and ended, as far as the SU and SCADA are told, as
                // any failed export is; the usual ten seconds later the status
                // goes back to 0 and polling resumes.
                poller.export_handed_over = 0;
                publish_arch_status(poller, EXPORT_FAILED);
                publish_arch_status(poller, EXPORT_ENDED);
                poller.OldArchServerTime = now;
                last_answer = quiet_now;
                continue;
            }
        }
        // The archive process's long quiet steps (its fixed pauses, a sync
        // onto a slow stick, up to the bound above) are the poller's too.
        channel_keepalive(poller);
        pollfd p{poller.archive_pipes_Raj_WD[0], POLLIN, 0};
        poll(&p, 1, ANSWER_WAIT_MS);
    }
}
