#include "base/reboot_policy.h"

#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "base/event_log.h"
#include "base/process_env.h"
#include "base/status_led.h"
#include "common/package_lock.h"
#include "common/platform.h"
#include "common/reboot_record.h"

int32_t rs485_error_type = 0;
std::string rs485_error_detail;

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

int detail_value(Detail d, int silence) {
    switch (d) {
        case Detail::LongestSilence: return silence;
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
void log_reason(FILE* log, int16_t reason, const char* when, int silence) {
    const ReasonText* r = reason_text(reason);
    if (r == nullptr) return;
    fprintf(log, r->log, detail_value(r->detail, silence));
    fprintf(log, " %s\n", when);
}

void print_reason(int16_t reason, int silence) {
    const ReasonText* r = reason_text(reason);
    if (r != nullptr) printf(r->out, detail_value(r->detail, silence));
}

// The reason as the log says it, without the time: the system log stamps its own.
void syslog_reason(int16_t reason, int silence) {
    const ReasonText* r = reason_text(reason);
    char text[160];
    if (r != nullptr)
        snprintf(text, sizeof text, r->log, detail_value(r->detail, silence));
    else
        snprintf(text, sizeof text, "Reboot reason %d", static_cast<int>(reason));
    std::string line = text;
    // The journal is where an integrator looks: which device, and why.
    if (r != nullptr && r->detail == Detail::TransmitError && !rs485_error_detail.empty())
        line += ": " + rs485_error_detail;
    plat::syslog_line(LOG_ERR, line.c_str());
}
#pragma GCC diagnostic pop

bool g_holding = false;
// What this process does while its reboot is held (set_reboot_hold_tick).
struct HoldTick {
    void (*fn)(void* ctx) = nullptr;
    void* ctx = nullptr;
};
HoldTick g_hold_tick;

// The poller and the archive process hold a copy of the stream from their
// fork, which may name a file set aside or compressed since: lines go to the
// month's file as it is now, after what is still buffered.
template <typename Write>
void to_current_log(Write write) {
    if (LogFd != nullptr) fflush(LogFd);
    FILE* current = open_current_log();
    FILE* log = current != nullptr ? current : LogFd;
    if (log != nullptr) {
        write(log);
        fflush(log);
    }
    if (current != nullptr) fclose(current);
}

// The process that reboots only waits for a package install to end: the
// reboot is decided and written down, what this process would go on doing is
// most often what failed, and work done from inside the wait could ask for a
// reboot of its own again. The wait is short beside a board that is failing.
[[noreturn]] void sync_and_reboot() {
    pkglock::wait_until_free();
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

constexpr long HOLD_STEP_MS = 100;

// Until the record lets the reboot go ahead: the LED's hold rhythm, and what
// this process still can do. Asks the record again only when it said to.
void wait_out_hold(rebootrec::Decision d, HoldTick tick) {
    led_hold();
    led_claim_from_board_process();
    while (!d.go) {
        led_show_hold();
        if (tick.fn != nullptr)
            tick.fn(tick.ctx);
        else
            plat::sleep_ms(HOLD_STEP_MS);
        if (plat::boot_seconds() >= d.until) d = rebootrec::request_reboot(home);
    }
}

// After the hold, the reboot's command lines as a reboot that went ahead at
// once would have written them, then the reboot.
[[noreturn]] void reboot_after_hold(const rebootrec::Decision& d, HoldTick tick) {
    wait_out_hold(d, tick);
    const char* when = time_text(plat::now());
    printf("Command:  %s\n", "reboot");
    to_current_log([&](FILE* log) { fprintf(log, "Command: %s %s\n", "reboot", when); });
    plat::syslog_line(LOG_ERR, "Reboot after the hold");
    sync_and_reboot();
}

}  // namespace

void reboot_board(int16_t reason, int longest_silence) {
    // Asked again from within the hold's own work: the hold goes on without it.
    if (g_holding) reboot_after_hold(rebootrec::Decision{false, 0, true}, HoldTick{});
    const time_t t = plat::now();
    const char* when = time_text(t);
    syslog_reason(reason, longest_silence);
    const rebootrec::Decision d = rebootrec::request_reboot(home);
    if (!d.go) {
        to_current_log([&](FILE* log) { log_reason(log, reason, when, longest_silence); });
        print_reason(reason, longest_silence);
        g_holding = true;
        const std::string line = rebootrec::held_line(d.until - plat::boot_seconds());
        report_line(line);
        plat::syslog_line(LOG_WARNING, line.c_str());
        reboot_after_hold(d, g_hold_tick);
    }
    printf("Command:  %s\n", "reboot");
    to_current_log([&](FILE* log) {
        log_reason(log, reason, when, longest_silence);
        fprintf(log, "Command: %s %s\n", "reboot", when);
    });
    print_reason(reason, longest_silence);
    sync_and_reboot();
}

void set_reboot_hold_tick(void (*tick)(void* ctx), void* ctx) { g_hold_tick = HoldTick{tick, ctx}; }

void forget_parents_hold() {
    g_hold_tick = HoldTick{};
    g_holding = false;
}
