#include "monitor/watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "common/gpio.h"
#include "common/package_lock.h"
#include "common/platform.h"
#include "common/reboot_record.h"
#include "monitor/log_space.h"
#include "monitor/process_list.h"
#include "monitor/startup.h"

namespace mon {

namespace {

constexpr const char* MONITOR_FIFO = "/tmp/to_monitor_fifo";
constexpr int FIFO_ROUNDS = 4;

int open_fifo_end() {
    const int fd = open(plat::path(MONITOR_FIFO).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

void reopen_monitor_fifo(int& to_monitor_fifo) {
    if (to_monitor_fifo >= 0) close(to_monitor_fifo);
    to_monitor_fifo = open_fifo_end();
}

// The heartbeat is the last two bytes of what was queued; false when nothing came.
bool read_heartbeat(int to_monitor_fifo, uint16_t& heartbeat) {
    std::array<uint8_t, HEARTBEAT_READ> buf{};
    ssize_t n = -1;
    if (to_monitor_fifo >= 0) {
        do {
            n = read(to_monitor_fifo, buf.data(), buf.size());
        } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return false;
    const auto last = static_cast<size_t>(n) - 1;
    // A lone byte (never written by the board, whose beats are two bytes
    // written at once) is taken as the low byte.
    const uint8_t high = last > 0 ? buf[last - 1] : 0;
    heartbeat = static_cast<uint16_t>((high << 8) | buf[last]);
    return true;
}

constexpr const char* LED_PIN = "PA9";

// While a reboot is held the supervisor shows it on the LED: the board may be
// the one that is stuck, and a technician must see why nothing restarts.
void show_hold_on_led(Monitor& monitor) {
    const int on = rebootrec::hold_led_on(rebootrec::steady_ms()) ? 1 : 0;
    if (on == monitor.hold_led_shown) return;
    monitor.hold_led_shown = on;
    gpio_set_value(monitor.hold_led, on);
}

// A package install is let finish first, with the board left as it is
// meanwhile and the service manager told the supervisor is alive.
void reboot_now(Monitor& monitor) {
    pkglock::wait_until_free([&monitor] { keep_alive(monitor); });
    kill_all_modules(monitor);
    printf("ZRN monitor command:  %s\n", "reboot");
    const char* const argv[] = {"reboot", nullptr};
    plat::run(argv);
    plat::sleep_s(REBOOT_SETTLE_S);
}

// The stalled board's reboot, unless the record holds it: then the board is
// left running, for whatever it still does, and the watch goes on.
void reboot_after_stall(Monitor& monitor, WatchState& state, const std::string& home) {
    const rebootrec::Decision d = rebootrec::request_reboot(home);
    if (d.go) {
        plat::syslog_line(LOG_ERR, state.held ? "Rebooting the board: its hold is over"
                                              : "Heartbeat unchanged for 3 watch cycles: rebooting the board");
        state.held = false;
        monitor.wait_step = nullptr;
        reboot_now(monitor);
        return;
    }
    state.held_until = d.until;
    if (state.held) return;
    plat::syslog_line(LOG_ERR, "Heartbeat unchanged for 3 watch cycles");
    state.held = true;
    const std::string line = rebootrec::held_line(d.until - plat::boot_seconds());
    printf("%s\n", line.c_str());
    plat::syslog_line(LOG_WARNING, line.c_str());
    if (monitor.hold_led < 0) monitor.hold_led = autoopredelalkaNpinporta(LED_PIN);
    gpio_export(monitor.hold_led);
    gpio_set_direction(monitor.hold_led, "out");
    monitor.wait_step = show_hold_on_led;
}

}  // namespace

bool open_monitor_fifo(Monitor& monitor) {
    const std::string path = plat::path(MONITOR_FIFO);
    struct stat st {};
    // Whatever else sits at the name (a file, a link, another user's FIFO)
    // makes way for the FIFO. It is the board's user's alone, as the board
    // makes it: a heartbeat anyone could write would keep a hung board from
    // ever being rebooted.
    // The board may be making it at the same moment, and someone else may
    // slip a FIFO of their own in after an unlink: a few rounds, and what is
    // opened is checked, not what was looked at.
    for (int round = 0; round < FIFO_ROUNDS; ++round) {
        if (lstat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return false;
            if (!S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
                unlink(path.c_str());
                continue;
            }
            if ((st.st_mode & 0777) != 0600) chmod(path.c_str(), 0600);
        } else if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
            return false;
        }
        reopen_monitor_fifo(monitor.to_monitor_fifo);
        struct stat opened {};
        if (monitor.to_monitor_fifo >= 0 && fstat(monitor.to_monitor_fifo, &opened) == 0 &&
            opened.st_uid == geteuid() && (opened.st_mode & 0777) == 0600)
            return true;
    }
    return false;
}

void watch_cycle(Monitor& monitor, WatchState& state, const std::string& home) {
    ++state.cycle;
    if (state.cycle % LOG_CHECK_EVERY == 0) log_space_check(monitor, home);
    if (!read_heartbeat(monitor.to_monitor_fifo, state.heartbeat)) reopen_monitor_fifo(monitor.to_monitor_fifo);
    if (state.heartbeat != state.previous) {
        state.previous = state.heartbeat;
        state.misses = 0;
    } else {
        ++state.misses;
    }
    // One line a cycle: someone reading the journal sees the watch at work,
    // and how close the board is to a reboot, before it happens.
    printf("Watch cycle %lu: heartbeat %u, misses %d\n", state.cycle, static_cast<unsigned>(state.heartbeat),
           state.misses);
    // A held reboot goes ahead once the hour is over, stalled or not now:
    // what asked for it has not been mended by anyone.
    if (state.held && plat::boot_seconds() >= state.held_until) {
        reboot_after_stall(monitor, state, home);
        return;
    }
    if (state.misses < MISS_LIMIT) return;
    state.misses = 0;
    reboot_after_stall(monitor, state, home);
}

void watch_loop(Monitor& monitor, WatchState& state, const std::string& home, long cycles,
                const std::function<void(const WatchState&)>& at_cycle_start) {
    for (long done = 0; cycles < 0 || done < cycles; ++done) {
        const time_t start = plat::now();
        if (at_cycle_start) at_cycle_start(state);
        watch_cycle(monitor, state, home);
        wait_period(monitor, start, WATCH_PERIOD_S);
    }
}

}  // namespace mon
