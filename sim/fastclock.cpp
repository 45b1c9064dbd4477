// libzrn_fastclock.so: preloaded into a program (LD_PRELOAD), makes its wall
// clock run faster, so that what the board does once a minute can be watched
// every few seconds without changing the host's clock or the program.
//
// ZRN_FAST_CLOCK="<anchor> <rate>": from the epoch second <anchor> on, every
// real second counts <rate> seconds. Programs started with the same anchor
// agree on the time. Only the wall clock changes; sleeps and time-outs do not.
//
// ZRN_FAST_BOOT="<second>": a simulated boot that began at that second of the
// fast wall clock; the boot clock (CLOCK_BOOTTIME) then counts fast seconds
// from it, so that a test can start programs "after a reboot" and let an hour
// of uptime pass in seconds.
//
// ZRN_CLOCK_STEP="<file>": the wall clock (fast or not) is stepped by the
// signed number of seconds the file holds, as a "date" run on the board
// would step it; a test rewrites the file to step the clock while the
// program runs. The file is read again at most every 100 ms of the
// monotonic clock, so a program that reads the time in a loop stays cheap.
//
// On a 32-bit system the library is built for, glibc has two names for each
// wall-clock call: the 32-bit one (time, clock_gettime, gettimeofday) and the
// one a program built with _TIME_BITS=64 calls (__time64, __clock_gettime64,
// __gettimeofday64). Both are taken over here, whichever the program uses; so
// the file is built with the system's own time_t, and the 64-bit forms are
// spelled out.
#undef _TIME_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace {

// The clock read underneath: glibc's 64-bit one where there are two.
#if __TIMESIZE == 64
using Seconds = time_t;
using RealTimespec = timespec;
constexpr const char* kRealName = "clock_gettime";
#else
using Seconds = int64_t;
// glibc's struct __timespec64 on a 32-bit little-endian system.
struct RealTimespec {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t pad;
};
struct RealVal {  // struct __timeval64
    int64_t tv_sec;
    int64_t tv_usec;
};
constexpr const char* kRealName = "__clock_gettime64";
#endif
using ClockGettime = int (*)(clockid_t, RealTimespec*);

struct Fast {
    bool on = false;
    double anchor = 0;
    double rate = 1;
    ClockGettime real = nullptr;
    bool boot = false;
    double boot_at = 0;
    const char* step_file = nullptr;
};

const Fast& fast() {
    static const Fast f = [] {
        Fast r;
        r.real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, kRealName));
        if (r.real == nullptr) return r;
        const char* step = getenv("ZRN_CLOCK_STEP");
        if (step != nullptr && *step != '\0') r.step_file = step;
        const char* e = getenv("ZRN_FAST_CLOCK");
        if (e == nullptr) return r;
        char* end = nullptr;
        r.anchor = strtod(e, &end);
        r.rate = strtod(end, nullptr);
        r.on = r.anchor > 0 && r.rate > 0;
        if (const char* b = getenv("ZRN_FAST_BOOT")) {
            r.boot_at = strtod(b, nullptr);
            r.boot = r.on && r.boot_at > 0;
        }
        return r;
    }();
    return f;
}

double seconds_of(const RealTimespec& ts) { return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9; }

// The step the test's file holds now. Read with bare system calls: another
// preload that counts or fails calls on files must not see these.
double step_seconds() {
    const Fast& f = fast();
    if (f.step_file == nullptr) return 0;
    static double step = 0;
    static double next_look = -1;
    RealTimespec mono{};
    f.real(CLOCK_MONOTONIC, &mono);
    const double t = seconds_of(mono);
    if (t < next_look) return step;
    next_look = t + 0.1;
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, f.step_file, O_RDONLY | O_CLOEXEC));
    if (fd < 0) return step;
    char text[32] = {};
    const long n = syscall(SYS_read, fd, text, sizeof text - 1);
    syscall(SYS_close, fd);
    if (n > 0) step = strtod(text, nullptr);
    return step;
}

double scaled_now() {
    const Fast& f = fast();
    RealTimespec ts{};
    f.real(CLOCK_REALTIME, &ts);
    const double real = seconds_of(ts);
    return (f.on ? f.anchor + (real - f.anchor) * f.rate : real) + step_seconds();
}

// The clock as a program reads it, into either width of timespec or timeval:
// the real one for every clock but the wall clock and a simulated boot's boot
// clock, and those too when no fast clock is asked for.
template <typename Timespec>
int read_clock(clockid_t id, Timespec* ts) {
    const Fast& f = fast();
    const bool wall = id == CLOCK_REALTIME && (f.on || f.step_file != nullptr);
    const bool boot = id == CLOCK_BOOTTIME && f.boot;
    if (!wall && !boot) {
        RealTimespec real{};
        const int rc = f.real(id, &real);
        *ts = Timespec{};
        ts->tv_sec = static_cast<decltype(ts->tv_sec)>(real.tv_sec);
        ts->tv_nsec = static_cast<decltype(ts->tv_nsec)>(real.tv_nsec);
        return rc;
    }
    double t = scaled_now();
    if (boot) t = t > f.boot_at ? t - f.boot_at : 0;
    *ts = Timespec{};
    ts->tv_sec = static_cast<decltype(ts->tv_sec)>(t);
    ts->tv_nsec = static_cast<decltype(ts->tv_nsec)>((t - static_cast<double>(ts->tv_sec)) * 1e9);
    return 0;
}

template <typename Timespec, typename Val>
int read_wall_clock(Val* tv) {
    Timespec ts{};
    const int rc = read_clock(CLOCK_REALTIME, &ts);
    tv->tv_sec = static_cast<decltype(tv->tv_sec)>(ts.tv_sec);
    tv->tv_usec = static_cast<decltype(tv->tv_usec)>(ts.tv_nsec / 1000);
    return rc;
}

template <typename T>
T read_seconds(T* out) {
    const auto t = static_cast<T>(scaled_now());
    if (out != nullptr) *out = t;
    return t;
}

}  // namespace

extern "C" {

time_t time(time_t* out) { return read_seconds(out); }
int clock_gettime(clockid_t id, timespec* ts) { return read_clock(id, ts); }
// glibc declares tv never null.
int gettimeofday(timeval* tv, void* /*tz*/) { return read_wall_clock<timespec>(tv); }

#if __TIMESIZE != 64
int64_t __time64(int64_t* out) { return read_seconds(out); }
int __clock_gettime64(clockid_t id, RealTimespec* ts) { return read_clock(id, ts); }
int __gettimeofday64(RealVal* tv, void* /*tz*/) { return read_wall_clock<RealTimespec>(tv); }
#endif
}
