// The supervisor's own state: its name lists, the restart count, the monitor
// FIFO, what it last told the service manager and showed on the LED, what its
// waits do meanwhile, and the seams its tests swap. main makes one and hands
// it to every step; the board program it starts never sees it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

#include "monitor/dir_names.h"

namespace mon {

inline constexpr size_t LOGS_LIST_SIZE = 300;  // compressed logs looked at in one deletion
inline constexpr size_t FILE_LIST_SIZE = 20;   // program files looked at for the newest
using LogsFileList = std::array<FileName, LOGS_LIST_SIZE>;
using FileList = std::array<FileName, FILE_LIST_SIZE>;

// Where the list is read and how a process is stopped: /proc and kill(2) in
// the program, a test's own tree and recorder in unit tests.
struct ProcessTable {
    std::string dir;
    int (*send_signal)(pid_t pid, int sig);
};

struct MonitorSeams {
    ProcessTable process_table{"/proc", ::kill};
};

struct Monitor {
    LogsFileList logs_file_list{};  // the compressed logs of the last look, in directory order
    int32_t iii = 0;                // restarts of the board since this supervisor started
    FileList file_list{};           // the program files of the last look, in directory order
    int to_monitor_fifo = -1;       // the monitor FIFO's read end, non-blocking; -1 when not open

    // The second (on the clock nobody sets) the service manager was last
    // told the supervisor is alive; -1 before the first time.
    time_t alive_told_at = -1;
    // The LED that shows a held reboot: its pin once looked up, and what it
    // was last set to (-1: never).
    int hold_led = -1;
    int hold_led_shown = -1;
    // Called at every step of wait_period; nullptr for none. The watch puts
    // the LED of a held reboot here while the hold lasts.
    void (*wait_step)(Monitor& monitor) = nullptr;

    MonitorSeams seams;
};

}  // namespace mon
