#include "archive_service.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "archive_files.h"
#include "channel_writer.h"
#include "device_requests.h"
#include "ipc.h"
#include "periodic.h"
#include "platform.h"
#include "poller_state.h"
#include "process_env.h"
#include "register_map.h"
#include "su_types.h"

// Without the archive process the board behaves as when its pipes cannot be
// created: the writer still runs, exports never happen.
int ArchiveDaemonStart() { return 0; }

uint16_t modbus_protokol_detect(const uint8_t* settings, int regs_read, uint16_t su_type, uint16_t previous) {
    const int index = protocol_register(su_type);
    if (regs_read <= index) return previous;
    return static_cast<uint16_t>(settings[2 * index] * 256 + settings[2 * index + 1]);
}

// The settings part of the writer: what the register-protocol reads need.
void ArchiveServer() {
    const int n = std::min<int>(DataRegs[DW_SETTINGS_LEN], MAX_SETTINGS_REGS);
    std::vector<uint8_t> raw(2 * static_cast<size_t>(n));
    int read = 0;
    while (read < n) {
        const auto want = static_cast<uint16_t>(std::min(n - read, SETTINGS_REGS_PER_REQUEST));
        const int got = send_request_settings_regs(static_cast<uint16_t>(read), want, raw.data() + 2 * read);
        if (got <= 0) {
            archive_ready = 0;
            return;
        }
        read += got;
        DataRegs[DW_PROTOCOL] = modbus_protokol_detect(raw.data(), read, DataRegs[DW_SU_TYPE], DataRegs[DW_PROTOCOL]);
    }
    archive_ready = 1;
}

// With no archive process there are no answers to relay: what is left of the
// job is the writer's ten-second rhythm and the reset of a final export status
// that the SU still reports.
void archive_job() {
    const time_t now = plat::now();
    if (!period_elapsed(OldArchServerTime, now, ARCHIVE_WRITER_PERIOD_S)) return;
    if (DataRegs[DW_ARCHIVE_STATUS] > 101) {
        DataRegs[DW_ARCHIVE_STATUS] = 0;
        sem_control();
        send_arch_status_message(0);
        return;
    }
    OldArchServerTime = now;
    if (DataRegs[DW_ARCHIVE_STATUS] == 0) ArchiveServer();
}
