#include "monitor/log_space.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/platform.h"
#include "monitor/startup.h"

namespace mon {

namespace {

constexpr size_t LINE_SIZE = 100;   // the first line of "du -h", 99 characters
constexpr size_t STAMP_LIMIT = 14;  // longest date stamp a log name carries
constexpr size_t STAMP_USED = 10;
constexpr size_t STAMP_HALF = 5;
// du answers in well under a second on a healthy flash.
constexpr int COMMAND_LIMIT_MS = 30000;
constexpr int POLL_STEP_MS = 100;

std::string log_dir(const std::string& home) { return home + "SYS_LOGS"; }

long long monotonic_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Whether the child has ended and been collected (by this call, or already:
// ECHILD, as when the supervisor was started with SIGCHLD ignored).
bool collected(pid_t pid) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

// The first line a command prints, cut to LINE_SIZE - 1 characters; empty
// when it cannot be run.
std::array<char, LINE_SIZE> first_output_line(const char* const argv[]) {
    std::array<char, LINE_SIZE> line{};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return line;
    const pid_t pid = plat::spawn(argv, fds[1]);
    close(fds[1]);
    // The whole output is read, so that the command never blocks on a full
    // pipe; but only for so long: a du hung on a dead flash (or a child of it
    // holding the pipe) must not stop the heartbeat watch for good.
    size_t used = 0;
    bool line_done = false;
    bool ended = pid <= 0;
    std::array<char, 512> chunk{};
    // The limit is on the whole run, talking or silent, and on the monotonic
    // clock: neither a clock set by the board nor a faster test clock moves it.
    const long long deadline = monotonic_ms() + COMMAND_LIMIT_MS;
    while (monotonic_ms() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, POLL_STEP_MS);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            // The command is gone and what it wrote has been read: anything
            // still holding the pipe open is not its output.
            if (!ended) ended = collected(pid);
            if (ended) break;
            continue;
        }
        const ssize_t n = read(fds[0], chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !line_done; ++i) {
            if (chunk[static_cast<size_t>(i)] == '\n' || used == LINE_SIZE - 1)
                line_done = true;
            else
                line[used++] = chunk[static_cast<size_t>(i)];
        }
    }
    close(fds[0]);
    // Still running after the limit, or its output ended first. Until it is
    // collected its pid cannot go to another process, so the signal can only
    // reach this process's own child.
    if (!ended && !collected(pid)) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return line;
}

// The stamp after the first 's' of a log name, as the two halves the age
// is compared by; false when the name carries no usable stamp.
bool stamp_halves(const char* name, unsigned long& high, unsigned long& low) {
    const char* s = strchr(name, 's');
    if (s == nullptr) return false;
    const char* dot = strchr(s + 1, '.');
    if (dot == nullptr) return false;
    const auto len = static_cast<size_t>(dot - (s + 1));
    if (len > STAMP_LIMIT) return false;
    std::array<char, STAMP_USED> stamp;
    stamp.fill('0');
    memcpy(stamp.data(), s + 1, std::min(len, STAMP_USED));
    std::array<char, STAMP_HALF + 1> half{};
    memcpy(half.data(), stamp.data(), STAMP_HALF);
    high = static_cast<unsigned long>(atol(half.data()));
    memcpy(half.data(), stamp.data() + STAMP_HALF, STAMP_HALF);
    low = static_cast<unsigned long>(atol(half.data()));
    return true;
}

// Only a compressed log directly inside SYS_LOGS is ever removed.
bool deletable(const char* name) {
    return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strstr(name, ".gz") != nullptr;
}

}  // namespace

// The figure is read with its unit: a size in G or T is far over the limit,
// one in K or in bytes is below a megabyte.
int du_megabytes(const char* line) {
    const char* p = line;
    if (*p < '0' || *p > '9') return 0;
    unsigned long long whole = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (whole < ULLONG_MAX / 100) whole = whole * 10 + static_cast<unsigned>(*p - '0');
    double fraction = 0;
    if (*p == '.' || *p == ',') {
        double scale = 0.1;
        for (++p; *p >= '0' && *p <= '9'; ++p, scale /= 10) fraction += (*p - '0') * scale;
    }
    double mb = 0;
    switch (*p) {
        case 'M':
            mb = static_cast<double>(whole);
            break;
        case 'G':
            mb = (static_cast<double>(whole) + fraction) * 1024;
            break;
        case 'T':
            mb = (static_cast<double>(whole) + fraction) * 1024 * 1024;
            break;
        case 'P':
        case 'E':
        case 'Z':
        case 'Y':
            return INT_MAX;
        default:
            return 0;
    }
    return mb >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(mb);
}

int get_logs_size(const std::string& home) {
    const std::string dir = log_dir(home);
    printf("Command:  du -h %s\n", dir.c_str());
    const char* const argv[] = {"du", "-h", dir.c_str(), nullptr};
    return du_megabytes(first_output_line(argv).data());
}

// Only what unlink can remove takes part: a directory named like the oldest
// log would otherwise be chosen at every deletion while the logs fill the flash.
int get_arch_count(LogsFileList& logs_file_list, const char* pattern, const std::string& home) {
    const std::string dir = log_dir(home);
    return list_names(dir, logs_file_list, [pattern, &dir](const char* name) {
        if (strstr(name, pattern) == nullptr || strstr(name, ".gz") == nullptr) return false;
        struct stat st {};
        return lstat((dir + "/" + name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    });
}

int get_old_arch(const LogsFileList& logs_file_list, int count) {
    const int n = std::min(count, static_cast<int>(LOGS_LIST_SIZE));
    int oldest = 0;
    unsigned long best_high = std::numeric_limits<unsigned long>::max();
    unsigned long best_low = std::numeric_limits<unsigned long>::max();
    for (int i = 0; i < n; ++i) {
        unsigned long high = 0, low = 0;
        if (!stamp_halves(logs_file_list[static_cast<size_t>(i)].data(), high, low)) continue;
        if (high < best_high || (high == best_high && low < best_low)) {
            oldest = i;
            best_high = high;
            best_low = low;
        }
    }
    return oldest;
}

void del_old_arch(Monitor& monitor, int index, const std::string& home) {
    const char* name = index >= 0 && index < static_cast<int>(LOGS_LIST_SIZE)
                           ? monitor.logs_file_list[static_cast<size_t>(index)].data()
                           : "";
    printf("Command:  rm %sSYS_LOGS/%s\n", home.c_str(), name);
    // An empty name would be the directory itself, which rm refuses.
    if (deletable(name)) unlink((log_dir(home) + "/" + name).c_str());
    keep_alive(monitor);
    plat::sleep_s(DELETE_PAUSE_S);
}

void log_space_check(Monitor& monitor, const std::string& home) {
    if (get_logs_size(home) <= LOGS_LIMIT_MB) return;
    for (int deletions = 0; get_logs_size(home) > LOGS_LIMIT_MB && deletions < DELETIONS_PER_CHECK; ++deletions) {
        const int count = get_arch_count(monitor.logs_file_list, "cs", home);
        for (int i = 0; i < count; ++i)
            printf("logs_file_list[%d] = %s\n", i, monitor.logs_file_list[static_cast<size_t>(i)].data());
        del_old_arch(monitor, get_old_arch(monitor.logs_file_list, count), home);
    }
}

}  // namespace mon
