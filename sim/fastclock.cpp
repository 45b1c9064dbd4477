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
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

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
        r.real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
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
    timespec ts{};
    f.real(CLOCK_REALTIME, &ts);
    const double real = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    return f.on ? f.anchor + (real - f.anchor) * f.rate : real;
}

}  // namespace

extern "C" {

time_t time(time_t* out) {
    const auto t = static_cast<time_t>(scaled_now());
    if (out != nullptr) *out = t;
    return t;
}

int clock_gettime(clockid_t id, timespec* ts) {
    const Fast& f = fast();
    const bool wall = id == CLOCK_REALTIME && f.on;
    const bool boot = id == CLOCK_BOOTTIME && f.boot;
    if (!wall && !boot) return f.real(id, ts);
    double t = scaled_now();
    if (boot) t = t > f.boot_at ? t - f.boot_at : 0;
    ts->tv_sec = static_cast<time_t>(t);
    ts->tv_nsec = static_cast<long>((t - static_cast<double>(ts->tv_sec)) * 1e9);
    return 0;
}
}
