#include "jobs/archive/archive_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/process_env.h"
#include "common/platform.h"
#include "jobs/archive/export_file.h"
#include "jobs/archive/usb_sticks.h"

namespace {

// Diagnostic tag of the settings block in "dev = %d num = %d".
constexpr int SETTINGS_BLOK_TAG = 0;

void set_nonblocking(int fd) {
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Blocks until fd is readable or the stopwatch reaches limit_ms; no spinning
// on a small board.
void wait_readable(const ArchiveProcess& a, int fd, long limit_ms) {
    const long left = limit_ms - arch_time_int(a);
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
}

}  // namespace

void arch_time_start(ArchiveProcess& a) { clock_gettime(CLOCK_MONOTONIC, &a.arch_time); }

long arch_time_int(const ArchiveProcess& a) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long s = static_cast<long>(now.tv_sec - a.arch_time.tv_sec);
    long us = (now.tv_nsec - a.arch_time.tv_nsec) / 1000;
    if (us < 0) {
        --s;
        us += 1000000;
    }
    const long ms = s * 1000 + us / 1000;
    return ms < 0 ? -ms : ms;
}

void archive_daemon_init(ArchiveProcess& a) {
    usb_release_leftover_mounts(a);
    usb_device_check(a, USB_INVENTORY);
    set_nonblocking(a.commands_fd);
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
void request_export(ArchiveProcess& a, bool denied) {
    for (;;) {
        if (denied) {
            plat::sleep_s(1);
            if (usb_device_check(a, USB_CHANGES) != 0) {
                usb_device_mount_unvount(a);
                return;
            }
        }
        send_archive_job_answer(a, COPY_FILES_REQ);
        uint8_t d1 = 0, d2 = 0;
        const int code = wait_archive_job_command(a, &d1, &d2);
        denied = code == COPY_FILES_DENIED;
        if (!denied) {
            send_archive_job_answer(a, execut_archive_job_command(a, code, d1, d2));
            return;
        }
    }
}

}  // namespace

void archive_daemon_step(ArchiveProcess& a) {
    if (usb_device_check(a, USB_CHANGES) == 0) {
        uint8_t d1 = 0, d2 = 0;
        const int code = wait_archive_job_command(a, &d1, &d2);
        if (code == COPY_FILES_DENIED && usb_export_awaited(a))
            request_export(a, true);
        else if (code != 0)
            send_archive_job_answer(a, execut_archive_job_command(a, code, d1, d2));
        return;
    }
    if (usb_device_mount_unvount(a) != 1) return;
    if (a.archs_already_save == 1) return;
    printf("USB was mounted\n");
    fflush(stdout);
    request_export(a, false);
}

void ArchiveDaemon(ArchiveProcess& a) {
    archive_daemon_init(a);
    for (;;) archive_daemon_step(a);
}

int wait_archive_job_command(ArchiveProcess& a, uint8_t* d1, uint8_t* d2) {
    const int fd = a.commands_fd;
    arch_time_start(a);
    for (;;) {
        std::array<uint8_t, MESSAGE_LEN> msg{};
        if (read(fd, msg.data(), msg.size()) > 0) {
            *d1 = msg[1];
            *d2 = msg[2];
            return msg[0];
        }
        if (arch_time_int(a) >= ARCHIVE_WAIT_MS) return 0;
        wait_readable(a, fd, ARCHIVE_WAIT_MS);
    }
}

int wait_archive_job_data(ArchiveProcess& a, int tag) {
    const int fd = a.commands_fd;
    const int want = a.Settings_blok_size;
    int got = 0;
    arch_time_start(a);
    while (got < want) {
        const ssize_t n = read(fd, a.Settings_blok.data() + got, static_cast<size_t>(want - got));
        if (n > 0) {
            got += static_cast<int>(n);
            if (diagnostics()) printf("dev = %d num = %d\n", tag, static_cast<int>(n));
            continue;
        }
        if (arch_time_int(a) >= ARCHIVE_WAIT_MS) {
            if (diagnostics()) printf("Bad regs receve for arch%d\n", tag);
            return 0;
        }
        wait_readable(a, fd, ARCHIVE_WAIT_MS);
    }
    return got;
}

int execut_archive_job_command(ArchiveProcess& a, int code, uint8_t d1, uint8_t d2) {
    if (code != COPY_FILES_CONFIR) return 0;
    a.Settings_blok.assign(SETTINGS_BLOK_MAX, 0);
    a.Settings_blok_size = d1 * 256 + d2;
    if (diagnostics()) printf("Settings_blok_size = %d\n", a.Settings_blok_size);
    int answer = 0;
    if (a.Settings_blok_size > SETTINGS_BLOK_MAX || wait_archive_job_data(a, SETTINGS_BLOK_TAG) == 0) {
        send_archive_job_answer(a, ANSWER_FAILED);
        a.archs_already_save = 0;
    } else {
        answer = copy_arch_task(a);
    }
    a.Settings_blok.clear();
    a.Settings_blok.shrink_to_fit();
    fflush(stdout);
    return answer;
}

