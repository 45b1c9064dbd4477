// What the test preloads (libzrn_cutpoint.so, libzrn_failat.so) share: a
// named point among a program's calls on its files, given as
// "<call>:<text>:<n>[:<more>]" (the n-th call of <call> on a path that
// contains <text>), the path a descriptor stands for, and a report line
// appended with bare system calls, so that the preloads' own calls never
// count as the program's.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct CallPoint {
    char call[16] = {};
    char text[256] = {};
    long n = 0;
    bool n_marked = false;  // "+" right after n
    char more[64] = {};     // what follows the third colon, if anything
};

// False when the text names no point.
inline bool parse_call_point(const char* named, CallPoint& p) {
    p = CallPoint{};
    if (named == nullptr || *named == '\0') return false;
    char copy[512];
    snprintf(copy, sizeof copy, "%s", named);
    char* save = nullptr;
    const char* call = strtok_r(copy, ":", &save);
    const char* text = strtok_r(nullptr, ":", &save);
    const char* n = strtok_r(nullptr, ":", &save);
    const char* more = strtok_r(nullptr, ":", &save);
    if (call == nullptr || text == nullptr || n == nullptr) return false;
    snprintf(p.call, sizeof p.call, "%s", call);
    snprintf(p.text, sizeof p.text, "%s", text);
    char* end = nullptr;
    p.n = strtol(n, &end, 10);
    p.n_marked = end != nullptr && *end == '+';
    if (more != nullptr) snprintf(p.more, sizeof p.more, "%s", more);
    return true;
}

// The path of the call that matches the point (a rename or link matches by
// either of its paths), or nullptr.
inline const char* call_point_hit(const CallPoint& p, const char* call, const char* path, const char* other = nullptr) {
    if (strcmp(call, p.call) != 0) return nullptr;
    if (path != nullptr && strstr(path, p.text) != nullptr) return path;
    if (other != nullptr && strstr(other, p.text) != nullptr) return other;
    return nullptr;
}

inline bool fd_path(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, out, size - 1);
    if (n <= 0) return false;
    out[n] = '\0';
    return true;
}

// Appends a line to the file the environment variable names; nothing when unset.
inline void append_report(const char* variable, const char* line, int len) {
    const char* to = getenv(variable);
    if (to == nullptr || *to == '\0' || len <= 0) return;
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, to, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd < 0) return;
    syscall(SYS_write, fd, line, static_cast<size_t>(len));
    syscall(SYS_close, fd);
}

}  // namespace
