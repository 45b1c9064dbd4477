// Whether a package is being installed, and the wait that keeps a reboot from
// cutting an install or upgrade in the middle: dpkg and apt hold an fcntl
// write lock on their lock files for as long as they change the system, and a
// package left half-configured by a reboot is worse than a board that reboots
// a few minutes later.
#pragma once

#include <functional>

namespace pkglock {

// dpkg's own lock and the one apt and other front ends take first.
inline constexpr const char* DPKG_LOCK = "/var/lib/dpkg/lock";
inline constexpr const char* DPKG_FRONTEND_LOCK = "/var/lib/dpkg/lock-frontend";

// The longest a reboot waits for the lock, in seconds of the boot clock.
inline constexpr long long WAIT_LIMIT_S = 600;

inline constexpr const char* WAITING_LINE =
    "Reboot waits: a package is being installed (dpkg's lock is held), at most 10 minutes";
inline constexpr const char* FREED_LINE = "Reboot goes ahead: dpkg's lock is free";
inline constexpr const char* TIMED_OUT_LINE = "Reboot goes ahead: dpkg's lock is still held after 10 minutes";

// Whether anyone holds a lock on the file at `path` (a path as given, not
// through the simulation root). A file that is missing, cannot be opened or
// is not a regular file is not held: nobody can be installing through it.
bool held_at(const char* path);

// Whether either of dpkg's locks is held, at plat::path of each.
bool held();

enum class Waited {
    NotHeld,   // nobody held the lock: no wait at all
    Freed,     // the lock was let go within the limit
    TimedOut,  // still held after WAIT_LIMIT_S
};

// While held(): waits in short steps, at most WAIT_LIMIT_S of the boot clock
// (plat::boot_seconds, which no date set moves), calling `step` at each.
// Says WAITING_LINE once on standard output and in the system log when it
// waits, and FREED_LINE or TIMED_OUT_LINE when it stops.
Waited wait_until_free(const std::function<void()>& step = {});

}  // namespace pkglock
