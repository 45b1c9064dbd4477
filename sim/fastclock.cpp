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
// On a 32-bit system the library is built for, glibc has two names for each
// wall-clock call: the 32-bit one (time, clock_gettime, gettimeofday) and the
// one a program built with _TIME_BITS=64 calls (__time64, __clock_gettime64,
// __gettimeofday64). Both are taken over here, whichever the program uses; so
// the file is built with the system's own time_t, and the 64-bit forms are
// spelled out.
#undef _TIME_BITS
#include <dlfcn.h>
#include <sys/time.h>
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
};

const Fast& fast() {
    static const Fast f = [] {
        Fast r;
        r.real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, kRealName));
        const char* e = getenv("ZRN_FAST_CLOCK");
        if (e == nullptr || r.real == nullptr) return r;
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

double scaled_now() {
    const Fast& f = fast();
    RealTimespec ts{};
    f.real(CLOCK_REALTIME, &ts);
    const double real = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    return f.on ? f.anchor + (real - f.anchor) * f.rate : real;
}

// The clock as a program reads it, into either width of timespec or timeval:
// the real one for every clock but the wall clock and a simulated boot's boot
// clock, and those too when no fast clock is asked for.
template <typename Timespec>
int read_clock(clockid_t id, Timespec* ts) {
    const Fast& f = fast();
    const bool wall = id == CLOCK_REALTIME && f.on;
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
