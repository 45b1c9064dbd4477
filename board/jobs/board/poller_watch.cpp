#include "jobs/board/poller_watch.h"

#include <sys/wait.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>

#include "jobs/board/board_process.h"
#include "base/child_start.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/reboot_policy.h"
#include "base/register_map.h"
#include "common/platform.h"
#include "jobs/board/channel_reader.h"
#include "jobs/poller/poller.h"


namespace {

// True when this end is the one too many within the window.
bool one_end_too_many(BoardProcess& board, time_t now) {
    for (size_t k = 0; k + 1 < board.poller_end_times.size(); ++k) board.poller_end_times[k] = board.poller_end_times[k + 1];
    board.poller_end_times.back() = now;
    if (board.poller_end_count < static_cast<int>(board.poller_end_times.size())) ++board.poller_end_count;
    if (board.poller_end_count < static_cast<int>(board.poller_end_times.size())) return false;
    const time_t span = now - board.poller_end_times.front();
    return span >= 0 && span <= POLLER_ENDS_WINDOW_S;
}

}  // namespace

bool watch_poller(BoardProcess& board) {
    if (board.modbus_daemon_process_pid <= 0) return false;
    int status = 0;
    if (waitpid(board.modbus_daemon_process_pid, &status, WNOHANG) != board.modbus_daemon_process_pid) return false;
    board.modbus_daemon_process_pid = 0;

    const time_t now = plat::now();
    report_line("Modbus daemon ended, restarting");
    // Nothing keeps the SU's values fresh any more: until a new poller has
    // found the SU, the SCADA master is answered as when the SU is lost.
    DataRegs[DW_CONNECTION] = 0;
    // The board process holds the port lock only inside a transaction of its
    // own, never while it comes here: a lock that is taken now was taken by
    // the poller that is gone, and would stay taken for good.
    int value = 1;
    if (sem != nullptr && sem_getvalue(sem, &value) == 0 && value <= 0) sem_post(sem);

    if (one_end_too_many(board, now)) reboot_board(REBOOT_MASTER_CONNECTION, board.modbus_master_absent_connection_counter_max);
    // The FIFO's path may have gone meanwhile (a /tmp cleaner): the new poller
    // would make a new FIFO, and the board read the old one for good.
    remake_channel_fifo(board);
    const std::string why = "Modbus daemon ended (" + child_end_text(status) + "), started again";
    plat::syslog_line(LOG_WARNING, why.c_str());
    board.seams.start_poller(board);
    return true;
}

void poller_held_off(BoardProcess& board, time_t held_s) {
    // Only the time it was held: writes forwarded every few seconds must not
    // keep a stuck poller alive.
    if (held_s > 0) board.poller_heard_at = std::min(board.poller_heard_at + held_s, plat::monotonic_now());
}

bool watch_poller_silence(BoardProcess& board) {
    if (board.modbus_daemon_process_pid <= 0) return false;
    const time_t now = plat::monotonic_now();
    // Only a poller that polls an SU owes frames; a search may be silent for
    // a whole scan. A test's clock set back starts the count again.
    if (board.activity_counter != board.poller_heard_activity || DataRegs[DW_CONNECTION] != 1 || now < board.poller_heard_at) {
        board.poller_heard_activity = board.activity_counter;
        board.poller_heard_at = now;
        return false;
    }
    if (now - board.poller_heard_at <= POLLER_SILENCE_LIMIT_S) return false;

    char text[80];
    snprintf(text, sizeof text, "Modbus daemon silent for %d s, killed", static_cast<int>(now - board.poller_heard_at));
    report_line(text, LOG_WARNING);
    // What it sent last is not live any more; the SCADA master is answered as
    // when the SU is lost.
    DataRegs[DW_CONNECTION] = 0;
    // The board started it, so the pid is still its own: uncollected, it
    // cannot have been given to another process. A poller stuck in the
    // kernel ends when the kernel lets it go; watch_poller then collects it,
    // frees the lock it held, counts the end and starts the next, as for any
    // poller that ended.
    kill(board.modbus_daemon_process_pid, SIGKILL);
    watch_poller(board);
    return true;
}

LockWait watching_poller(BoardProcess& board) {
    return LockWait{[](void* b) { watch_poller(*static_cast<BoardProcess*>(b)); }, &board};
}
