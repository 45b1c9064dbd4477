#include "common/package_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "common/platform.h"
#include "common/unique_fd.h"

namespace pkglock {

namespace {

constexpr long STEP_MS = 200;

}  // namespace

bool held_at(const char* path) {
    // Read-only and non-blocking: a FIFO planted at the name must not hold
    // the reboot up, and asking about a write lock needs no write access.
    // Closing this descriptor drops only locks of this process on the file,
    // and the programs never take dpkg's lock themselves.
    const UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Would a write lock over the whole file be refused? Then someone holds
    // a lock of either kind, a process's or an open file description's.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    if (fcntl(fd.get(), F_GETLK, &probe) != 0) return false;
    return probe.l_type != F_UNLCK;
}

bool held() {
    return held_at(plat::path(DPKG_FRONTEND_LOCK).c_str()) || held_at(plat::path(DPKG_LOCK).c_str());
}

Waited wait_until_free(const std::function<void()>& step) {
    if (!held()) return Waited::NotHeld;
    printf("%s\n", WAITING_LINE);
    fflush(stdout);
    plat::syslog_line(LOG_WARNING, WAITING_LINE);
    const long long from = plat::boot_seconds();
    for (;;) {
        if (!held()) {
            printf("%s\n", FREED_LINE);
            plat::syslog_line(LOG_NOTICE, FREED_LINE);
            return Waited::Freed;
        }
        if (plat::boot_seconds() - from >= WAIT_LIMIT_S) {
            printf("%s\n", TIMED_OUT_LINE);
            plat::syslog_line(LOG_WARNING, TIMED_OUT_LINE);
            return Waited::TimedOut;
        }
        if (step) step();
        plat::sleep_ms(STEP_MS);
    }
}

}  // namespace pkglock
