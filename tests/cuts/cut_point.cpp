// libzrn_cutpoint.so: preloaded into the board (LD_PRELOAD) by the power-cut
// tests only, it stops the process that reaches a named point, so that the
// test can cut the power exactly there.
//
// ZRN_CUT_AT="<call>:<text>:<n>[:<flags>]": the n-th call of <call> (counted in
// each process; a forked child goes on from its parent's count) on a file
// whose path contains <text> stops the calling process with SIGSTOP. <call> is
// one of write, fsync, ftruncate, rename, link, unlink and fclose; a file
// descriptor's path is what /proc/self/fd shows, a rename or link matches by
// either of its paths. Flags, joined by '+':
//   after   the call is made first, the process stops before it returns
//   half    (write, fclose) only the first half of the bytes is written, then
//           the stop: a write the power cut in the middle of
//   sync    everything the file system holds in memory is written out before
//           the stop: the device then holds all that happened up to the
//           point, where without it it holds only what the program itself
//           made durable (the two ends of what a power cut can leave)
// Before it stops, the process appends "<pid> <call> <path> <n>" to the file
// ZRN_CUT_REPORT names, so that the test knows which process to wait for.
//
// fclose on a stream: the bytes the stream still buffers are what a close
// writes; "half" writes half of them straight to the descriptor. This reads
// glibc's public FILE fields, which is all a test library needs to do.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "call_point.h"

namespace {

struct Point {
    CallPoint at;
    bool after = false, half = false, sync = false;
    bool active = false;
};

long g_count = 0;
bool g_busy = false;  // the test library's own file calls are never counted

const Point& point() {
    static Point p = [] {
        Point q;
        if (!parse_call_point(getenv("ZRN_CUT_AT"), q.at)) return q;
        q.after = strstr(q.at.more, "after") != nullptr;
        q.half = strstr(q.at.more, "half") != nullptr;
        q.sync = strstr(q.at.more, "sync") != nullptr;
        q.active = q.at.n > 0;
        return q;
    }();
    return p;
}

// Whether this call is the point: counted only when call and path match.
bool reached(const char* call, const char* path, const char* other = nullptr) {
    const Point& p = point();
    if (!p.active || g_busy) return false;
    return call_point_hit(p.at, call, path, other) != nullptr && ++g_count == p.at.n;
}
bool reached_fd(const char* call, int fd) {
    const Point& p = point();
    if (!p.active || g_busy || strcmp(call, p.at.call) != 0) return false;
    char path[512];
    return fd_path(fd, path, sizeof path) && reached(call, path);
}

void report(const char* call, const char* path) {
    char line[700];
    const int n = snprintf(line, sizeof line, "%d %s %s %ld\n", getpid(), call, path, point().at.n);
    append_report("ZRN_CUT_REPORT", line, n);
}

// The stop itself; if the test lets the process go on instead, it does.
void stop_here(const char* call, const char* path, int fd_for_sync) {
    g_busy = true;
    if (point().sync) {
        if (fd_for_sync >= 0)
            syncfs(fd_for_sync);
        else
            sync();
    }
    report(call, path);
    raise(SIGSTOP);
    g_busy = false;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The call made at the point: stopped before or after it, as the flags say.
template <typename Call>
auto around(const char* call, const char* path, int fd_for_sync, Call made) {
    if (!point().after) stop_here(call, path, fd_for_sync);
    const auto r = made();
    if (point().after) stop_here(call, path, fd_for_sync);
    return r;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t len) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (!reached_fd("write", fd)) return next(fd, buf, len);
    char path[512] = "?";
    fd_path(fd, path, sizeof path);
    const Point& p = point();
    if (p.half && len > 1) {
        const ssize_t done = next(fd, buf, len / 2);
        stop_here("write", path, fd);
        return done;
    }
    return around("write", path, fd, [&] { return next(fd, buf, len); });
}

int fsync(int fd) {
    static auto next = real<int (*)(int)>("fsync");
    if (!reached_fd("fsync", fd)) return next(fd);
    char path[512] = "?";
    fd_path(fd, path, sizeof path);
    return around("fsync", path, fd, [&] { return next(fd); });
}

int ftruncate(int fd, off_t len) {
    static auto next = real<int (*)(int, off_t)>("ftruncate");
    if (!reached_fd("ftruncate", fd)) return next(fd, len);
    char path[512] = "?";
    fd_path(fd, path, sizeof path);
    return around("ftruncate", path, fd, [&] { return next(fd, len); });
}

int rename(const char* from, const char* to) {
    static auto next = real<int (*)(const char*, const char*)>("rename");
    if (!reached("rename", to, from)) return next(from, to);
    return around("rename", to, -1, [&] { return next(from, to); });
}

int link(const char* from, const char* to) {
    static auto next = real<int (*)(const char*, const char*)>("link");
    if (!reached("link", to, from)) return next(from, to);
    return around("link", to, -1, [&] { return next(from, to); });
}

int unlink(const char* path) {
    static auto next = real<int (*)(const char*)>("unlink");
    if (!reached("unlink", path)) return next(path);
    return around("unlink", path, -1, [&] { return next(path); });
}

int fclose(FILE* f) {
    static auto next = real<int (*)(FILE*)>("fclose");
    const int fd = f != nullptr ? fileno(f) : -1;
    if (fd < 0 || !reached_fd("fclose", fd)) return next(f);
    char path[512] = "?";
    fd_path(fd, path, sizeof path);
    const Point& p = point();
    if (p.half) {
        // Half of what the stream still holds reaches the file, no more.
        static auto write_next = real<ssize_t (*)(int, const void*, size_t)>("write");
        const size_t pending = static_cast<size_t>(f->_IO_write_ptr - f->_IO_write_base);
        if (pending > 1) write_next(fd, f->_IO_write_base, pending / 2);
        stop_here("fclose", path, fd);
        return next(f);
    }
    return around("fclose", path, p.after ? -1 : fd, [&] { return next(f); });
}

}  // extern "C"
