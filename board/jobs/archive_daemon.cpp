#include "archive_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform.h"
#include "poller_state.h"
#include "process_env.h"
#include "reboot_policy.h"
#include "usb_export.h"

namespace {

// The stopwatch runs on the monotonic clock: a "date" set by SCADA in the
// middle of a 100 ms window must neither end it at once nor stretch it.
timespec g_arch_time{};
bool g_daemon_ended = false;
// Diagnostic tag of the settings block in "dev = %d num = %d".
constexpr int SETTINGS_BLOK_TAG = 0;

void set_nonblocking(int fd) {
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Blocks until fd is readable or the stopwatch reaches limit_ms; no spinning
// on a small board.
void wait_readable(int fd, long limit_ms) {
    const long left = limit_ms - arch_time_int();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
}

void drain(int fd) {
    if (fd < 0) return;
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::array<uint8_t, 4096> junk{};
    while (read(fd, junk.data(), junk.size()) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
}

}  // namespace

void arch_time_start() { clock_gettime(CLOCK_MONOTONIC, &g_arch_time); }

long arch_time_int() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long s = static_cast<long>(now.tv_sec - g_arch_time.tv_sec);
    long us = (now.tv_nsec - g_arch_time.tv_nsec) / 1000;
    if (us < 0) {
        --s;
        us += 1000000;
    }
    const long ms = s * 1000 + us / 1000;
    return ms < 0 ? -ms : ms;
}

int ArchiveDaemonStart() {
    // Pipes kept from an archive process that ended serve its successor.
    if (archive_pipes_Raj_WD[0] < 0) {
        if (pipe(archive_pipes_Raj_WD) != 0) {
            archive_pipes_Raj_WD[0] = archive_pipes_Raj_WD[1] = -1;
            return 0;
        }
        if (pipe(archive_pipes_RD_Waj) != 0) {
            close(archive_pipes_Raj_WD[0]);
            close(archive_pipes_Raj_WD[1]);
            archive_pipes_Raj_WD[0] = archive_pipes_Raj_WD[1] = -1;
            archive_pipes_RD_Waj[0] = archive_pipes_RD_Waj[1] = -1;
            return 0;
        }
    }
    fflush(stdout);
    if (LogFd != nullptr) fflush(LogFd);
    const pid_t poller = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        printf("Error: Start Archive daemon failed (%s)\n", strerror(errno));
        fflush(stdout);
        return -1;
    }
    if (pid == 0) {
        // An archive process without its poller would answer nobody and keep
        // a stick mounted; it ends with the poller, and so with the board.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != poller) _exit(0);
        forget_parents_hold();
        ArchiveDaemon();
    }
    archive_daemon_process_pid = pid;
    set_nonblocking(archive_pipes_Raj_WD[0]);
    return 0;
}

void archive_daemon_init() {
    usb_export_reset();
    usb_release_leftover_mounts();
    usb_device_check(USB_INVENTORY);
    set_nonblocking(archive_pipes_RD_Waj[0]);
    // Printed once the sticks already present have been taken in: from this
    // line on, a stick plugged in is a new one and will be served.
    printf("Archive daemon started...\n");
    fflush(stdout);
}

namespace {

// Asks the poller for the export of the stick just mounted. The poller reads
// the request only between its polls, so its answer may come after this wait
// has ended: a late confirmation is carried out as an idle command, a late
// denial is asked again from there. A denial (no settings read yet) is asked
// again a second later while the sticks stay as they are.
void request_export(bool denied) {
    for (;;) {
        if (denied) {
            plat::sleep_s(1);
            if (usb_device_check(USB_CHANGES) != 0) {
                usb_device_mount_unvount();
                return;
            }
        }
        send_archive_job_answer(COPY_FILES_REQ);
        uint8_t d1 = 0, d2 = 0;
        const int code = wait_archive_job_command(&d1, &d2);
        denied = code == COPY_FILES_DENIED;
        if (!denied) {
            send_archive_job_answer(execut_archive_job_command(code, d1, d2));
            return;
        }
    }
}

}  // namespace

void archive_daemon_step() {
    if (usb_device_check(USB_CHANGES) == 0) {
        uint8_t d1 = 0, d2 = 0;
        const int code = wait_archive_job_command(&d1, &d2);
        if (code == COPY_FILES_DENIED && usb_export_awaited())
            request_export(true);
        else if (code != 0)
            send_archive_job_answer(execut_archive_job_command(code, d1, d2));
        return;
    }
    if (usb_device_mount_unvount() != 1) return;
    if (archs_already_save == 1) return;
    printf("USB was mounted\n");
    fflush(stdout);
    request_export(false);
}

void ArchiveDaemon() {
    archive_daemon_init();
    for (;;) archive_daemon_step();
}

int wait_archive_job_command(uint8_t* d1, uint8_t* d2) {
    const int fd = archive_pipes_RD_Waj[0];
    arch_time_start();
    for (;;) {
        std::array<uint8_t, MESSAGE_LEN> msg{};
        if (read(fd, msg.data(), msg.size()) > 0) {
            *d1 = msg[1];
            *d2 = msg[2];
            return msg[0];
        }
        if (arch_time_int() >= ARCHIVE_WAIT_MS) return 0;
        wait_readable(fd, ARCHIVE_WAIT_MS);
    }
}

int wait_archive_job_data(int tag) {
    const int fd = archive_pipes_RD_Waj[0];
    const int want = Settings_blok_size;
    int got = 0;
    arch_time_start();
    while (got < want) {
        const ssize_t n = read(fd, Settings_blok.data() + got, static_cast<size_t>(want - got));
        if (n > 0) {
            got += static_cast<int>(n);
            if (diagnostics()) printf("dev = %d num = %d\n", tag, static_cast<int>(n));
            continue;
        }
        if (arch_time_int() >= ARCHIVE_WAIT_MS) {
            if (diagnostics()) printf("Bad regs receve for arch%d\n", tag);
            return 0;
        }
        wait_readable(fd, ARCHIVE_WAIT_MS);
    }
    return got;
}

int execut_archive_job_command(int code, uint8_t d1, uint8_t d2) {
    if (code != COPY_FILES_CONFIR) return 0;
    Settings_blok.assign(SETTINGS_BLOK_MAX, 0);
    Settings_blok_size = d1 * 256 + d2;
    if (diagnostics()) printf("Settings_blok_size = %d\n", Settings_blok_size);
    int answer = 0;
    if (Settings_blok_size > SETTINGS_BLOK_MAX || wait_archive_job_data(SETTINGS_BLOK_TAG) == 0) {
        send_archive_job_answer(ANSWER_FAILED);
        archs_already_save = 0;
    } else {
        answer = copy_arch_task();
    }
    Settings_blok.clear();
    Settings_blok.shrink_to_fit();
    fflush(stdout);
    return answer;
}

bool archive_daemon_ended() {
    if (archive_daemon_process_pid <= 0) return g_daemon_ended;
    int status = 0;
    const pid_t r = waitpid(archive_daemon_process_pid, &status, WNOHANG);
    if (r == archive_daemon_process_pid || (r < 0 && errno == ECHILD)) {
        archive_daemon_process_pid = -1;
        g_daemon_ended = true;
    }
    return g_daemon_ended;
}

void archive_daemon_restart_if_ended() {
    if (!archive_daemon_ended()) return;
    g_daemon_ended = false;
    // What the ended process left half written or unread is no message for
    // its successor.
    drain(archive_pipes_RD_Waj[0]);
    drain(archive_pipes_Raj_WD[0]);
    ArchiveDaemonStart();
}

void archive_daemon_watch_reset() { g_daemon_ended = false; }
