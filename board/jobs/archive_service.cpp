#include "archive_service.h"

#include <unistd.h>

#include <cstdio>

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
