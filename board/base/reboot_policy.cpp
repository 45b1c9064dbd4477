#include "reboot_policy.h"

#include <unistd.h>

#include <array>
#include <cstdio>

#include "board_state.h"
#include "event_log.h"
#include "platform.h"
#include "process_env.h"

int32_t rs485_error_type = 0;

namespace {

// What each reason adds to its line.
enum class Detail { None, LongestSilence, TransmitError };

// One row per reason: the log line (before the time) and the line on
// standard output, each a printf format for the reason's detail.
struct ReasonText {
    const char* log;
    const char* out;
    Detail detail;
};
constexpr std::array<ReasonText, 7> REASONS = {{
    {"No response from device", "No response from device \n", Detail::None},
    {"No free RAM", "No free RAM \n", Detail::None},
    {"Can not get the semaphore", "Can not get the semaphore \n", Detail::None},
    {"MB master connection error max = %d", "MB master connection error max = %d\n", Detail::LongestSilence},
    {"RS-485_2 initialization error", "RS-485_2 initialization error \n", Detail::None},
    {"ASU TP lose connection", "ASU TP lose connection \n", Detail::None},
    {"RS-485_1 initialization error. rs485_error_type = %d",
     "RS-485_1 initialization error rs485_error_type = %d\n", Detail::TransmitError},
}};

int detail_value(Detail d) {
    switch (d) {
        case Detail::LongestSilence: return modbus_master_absent_connection_counter_max;
        case Detail::TransmitError: return rs485_error_type;
        case Detail::None: break;
    }
    return 0;
}

const ReasonText* reason_text(int16_t reason) {
    if (reason < 0 || reason >= static_cast<int16_t>(REASONS.size())) return nullptr;
    return &REASONS[static_cast<size_t>(reason)];
}

// The formats come from the table above, never from outside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void log_reason(FILE* log, int16_t reason, const char* when) {
    const ReasonText* r = reason_text(reason);
    if (r == nullptr) return;
    fprintf(log, r->log, detail_value(r->detail));
    fprintf(log, " %s\n", when);
}

void print_reason(int16_t reason) {
    const ReasonText* r = reason_text(reason);
    if (r != nullptr) printf(r->out, detail_value(r->detail));
}
#pragma GCC diagnostic pop

}  // namespace

void reboot_board(int16_t reason) {
    const time_t t = plat::now();
    const char* when = time_text(t);
    printf("Command:  %s\n", "reboot");
    // The poller and the archive process hold a copy of the stream from their
    // fork, which may name a file set aside or compressed since: the reason
    // goes to the month's file as it is now, after what is still buffered.
    if (LogFd != nullptr) fflush(LogFd);
    FILE* current = open_current_log();
    FILE* log = current != nullptr ? current : LogFd;
    if (log != nullptr) {
        log_reason(log, reason, when);
        fprintf(log, "Command: %s %s\n", "reboot", when);
        fflush(log);
    }
    if (current != nullptr) fclose(current);
    print_reason(reason);
    fflush(stdout);
    if (LogFd != nullptr) {
        fclose(LogFd);
        LogFd = nullptr;
    }
    const char* const sync_cmd[] = {"sync", nullptr};
    plat::run(sync_cmd);
    plat::sleep_s(5);
    const char* const reboot_cmd[] = {"reboot", nullptr};
    plat::run(reboot_cmd);
    fflush(stdout);
    for (;;) pause();
}
