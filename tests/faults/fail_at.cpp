// libzrn_failat.so: preloaded by the fault-injection tests only, it makes one
// call on the board's files fail, as flash that wears out, fills up or turns
// read-only makes it fail.
//
// ZRN_FAIL_AT="<call>:<text>:<n>[+]:<errno name>": the n-th call of <call>
// (counted in each process; a forked child goes on from its parent's count)
// on a path that contains <text> fails with that errno (EIO, ENOSPC, EROFS)
// without doing anything; with "+" every matching call from the n-th on
// fails (a fault that lasts). <call> is write, fsync, ftruncate, rename,
// link, open or close; a descriptor's path is what /proc/self/fd shows, a
// rename or link matches by either of its paths. n = 0 fails nothing and
// only counts, so that a walk learns how many matching calls a run makes.
// ZRN_FAIL_PROGRAM, when set, limits all of this to processes of that name
// (a gzip started by the board inherits the preload but is not the board).
//
// Each matching call appends "<call> <path> <n>[ failed]" to the file
// ZRN_FAIL_REPORT names. A program that has the library preloaded can also
// arm it anew through zrn_fail_arm(text), with the same text as ZRN_FAIL_AT
// ("" disarms), and read the count through zrn_fail_count().
// Both names of each open are defined here, so the redirection of open to
// open64 that 64-bit offsets ask for must not apply to this file.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "call_point.h"

namespace {

struct Rule {
    CallPoint point;
    bool lasting = false;
    int err = EIO;
    bool active = false;
};

Rule g_rule;
long g_count = 0;
bool g_busy = false;  // the library's own calls are never counted
bool g_loaded = false;

int errno_named(const char* name) {
    if (strcmp(name, "ENOSPC") == 0) return ENOSPC;
    if (strcmp(name, "EROFS") == 0) return EROFS;
    if (strcmp(name, "EDQUOT") == 0) return EDQUOT;
    return EIO;
}

void arm(const char* text) {
    g_rule = Rule{};
    g_count = 0;
    const char* program = getenv("ZRN_FAIL_PROGRAM");
    if (program != nullptr && *program != '\0' && strcmp(program, program_invocation_short_name) != 0) return;
    if (!parse_call_point(text, g_rule.point)) return;
    g_rule.lasting = g_rule.point.n_marked;
    if (g_rule.point.more[0] != '\0') g_rule.err = errno_named(g_rule.point.more);
    g_rule.active = true;
}

void load_once() {
    if (g_loaded) return;
    g_loaded = true;
    arm(getenv("ZRN_FAIL_AT"));
}

void report(const char* call, const char* path, long n, bool failed) {
    char line[700];
    const int len = snprintf(line, sizeof line, "%s %s %ld%s\n", call, path, n, failed ? " failed" : "");
    append_report("ZRN_FAIL_REPORT", line, len);
}

// Whether this call fails: counted only when call and path match.
bool fails(const char* call, const char* path, const char* other = nullptr) {
    load_once();
    if (!g_rule.active || g_busy) return false;
    const char* hit = call_point_hit(g_rule.point, call, path, other);
    if (hit == nullptr) return false;
    const long n = ++g_count;
    const long at = g_rule.point.n;
    const bool fail = at > 0 && (n == at || (g_rule.lasting && n > at));
    g_busy = true;
    report(call, hit, n, fail);
    g_busy = false;
    return fail;
}

bool fails_fd(const char* call, int fd) {
    load_once();
    if (!g_rule.active || g_busy || strcmp(call, g_rule.point.call) != 0) return false;
    char path[512];
    return fd_path(fd, path, sizeof path) && fails(call, path);
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int refuse() {
    errno = g_rule.err;
    return -1;
}

mode_t mode_of(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, mode_t) : 0; }

}  // namespace

extern "C" {

void zrn_fail_arm(const char* text) { g_loaded = true, arm(text); }
long zrn_fail_count() { return g_count; }

ssize_t write(int fd, const void* buf, size_t len) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    return fails_fd("write", fd) ? refuse() : next(fd, buf, len);
}

int fsync(int fd) {
    static auto next = real<int (*)(int)>("fsync");
    return fails_fd("fsync", fd) ? refuse() : next(fd);
}

int fdatasync(int fd) {
    static auto next = real<int (*)(int)>("fdatasync");
    return fails_fd("fsync", fd) ? refuse() : next(fd);
}

int ftruncate(int fd, off_t len) {
    static auto next = real<int (*)(int, off_t)>("ftruncate");
    return fails_fd("ftruncate", fd) ? refuse() : next(fd, len);
}

int close(int fd) {
    static auto next = real<int (*)(int)>("close");
    if (!fails_fd("close", fd)) return next(fd);
    // A close that reports an error has still let the descriptor go.
    next(fd);
    return refuse();
}

int rename(const char* from, const char* to) {
    static auto next = real<int (*)(const char*, const char*)>("rename");
    return fails("rename", to, from) ? refuse() : next(from, to);
}

int link(const char* from, const char* to) {
    static auto next = real<int (*)(const char*, const char*)>("link");
    return fails("link", to, from) ? refuse() : next(from, to);
}

int open(const char* path, int flags, ...) {
    static auto next = real<int (*)(const char*, int, ...)>("open");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return fails("open", path) ? refuse() : next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    static auto next = real<int (*)(const char*, int, ...)>("open64");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return fails("open", path) ? refuse() : next(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    static auto next = real<int (*)(int, const char*, int, ...)>("openat");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return fails("open", path) ? refuse() : next(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    static auto next = real<int (*)(int, const char*, int, ...)>("openat64");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return fails("open", path) ? refuse() : next(dir, path, flags, mode);
}

}  // extern "C"
