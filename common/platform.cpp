/*
 * Maps what the programs ask of the machine onto either the board or a simulation directory.
 * init() settles the root and the clock offset from the environment; path(), sem_name(), spawn()
 * and others read that state on later calls, so init() comes first. Time goes through a
 * replaceable pair of functions, and the readings that must not follow a set date use kernel
 * clocks until that pair is replaced. Log lines and service notifications share one datagram
 * sender, and fopen_regular() rests on the checks of open_regular().
 */
#include "common/platform.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {
namespace {

// Empty on the board. Otherwise an absolute directory with no trailing slash, so that a board path
// can be appended as it is.
std::string g_root;
// Simulation only: seconds added to the host clock. As wide as the clock: a
// long has 32 bits on the board and would cut an offset of 69 years or more.
time_t g_clock_offset = 0;

time_t real_now() { return time(nullptr) + g_clock_offset; }

void real_sleep_us(long us) {
    if (us <= 0) return;
    // 2500000 us becomes 2 s and 500000000 ns; the nanosecond part has to stay below one second or
    // nanosleep refuses it.
    timespec ts{us / 1000000L, (us % 1000000L) * 1000L};
    // An interrupted nanosleep writes the time still left into ts, so the loop sleeps the
    // remainder and not the whole span again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

Clock g_clock{real_now, real_sleep_us};
std::string g_syslog_name = "zrn";
int g_syslog_level = LOG_NOTICE;

// One datagram to a unix socket at `where` (a leading '@' names an abstract
// socket); false when nobody listens there.
bool send_datagram(const std::string& where, std::string_view text) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A name that does not fit is refused, since a cut one would address another socket.
    if (where.empty() || where.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, where.data(), where.size());
    // The length ends with the last byte of the name: in an abstract name trailing zeros count,
    // and sending the full sun_path size would address a different socket.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
    if (where[0] == '@') addr.sun_path[0] = '\0';
    // Non-blocking, so a listener whose queue is full costs this message and does not hold up the
    // caller.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    ssize_t n;
    do {
        n = sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == static_cast<ssize_t>(text.size());
}

bool is_machine_command(std::string_view name) {
    return name == "reboot" || name == "date" || name == "mount" || name == "umount";
}

}  // namespace

bool init() {
    // Cleared first, so that a second call with ZRN_ROOT unset goes back to the board's paths and
    // the host's clock.
    g_root.clear();
    g_clock_offset = 0;
    const char* r = getenv("ZRN_ROOT");
    if (r != nullptr && r[0] != '\0') {
        struct stat st {};
        if (r[0] != '/' || stat(r, &st) != 0 || !S_ISDIR(st.st_mode)) {
            fprintf(stderr, "ZRN_ROOT must be the absolute path of an existing directory: %s\n", r);
            return false;
        }
        g_root = r;
        while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
        // With "/" as prefix, "/tmp" would become "//tmp". Emptied, paths stay as they are and
        // simulated() answers false.
        if (g_root == "/") g_root.clear();
        // The board always has /tmp; a fresh simulation root may not.
        mkdir(path("/tmp").c_str(), 0777);
        // Lets a test start the real binary with its clock elsewhere (for
        // example before 2000) without touching the host's clock.
        if (const char* off = getenv("ZRN_CLOCK_OFFSET")) g_clock_offset = static_cast<time_t>(strtoll(off, nullptr, 10));
    }
    return true;
}

bool simulated() { return !g_root.empty(); }
const std::string& root() { return g_root; }

// Plain concatenation: with root "/tmp/sim", "/dev/log" becomes "/tmp/sim/dev/log". The board path
// must bring its own leading slash.
std::string path(std::string_view board_path) {
    std::string p;
    p.reserve(g_root.size() + board_path.size());
    p += g_root;
    p += board_path;
    return p;
}

std::string sem_name(std::string_view board_name) {
    std::string name(board_name);
    if (!simulated()) return name;
    // FNV-1a of the root path: short, stable, and distinct for parallel roots.
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : g_root) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    // A dot, 16 hex digits and the terminating zero take 18 bytes.
    char suffix[24];
    snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(h));
    name += suffix;
    return name;
}

void set_clock(const Clock& clock) { g_clock = clock; }
void reset_clock() { g_clock = Clock{real_now, real_sleep_us}; }
time_t now() { return g_clock.now(); }
bool clock_replaced() { return g_clock.now != real_now; }

time_t monotonic_now() {
    if (g_clock.now != real_now) return g_clock.now();
    // The simulation's clock offset is not added here; it shifts now() alone.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}
void sleep_us(long us) { g_clock.sleep_us(us); }

long long boot_seconds() {
    if (g_clock.now != real_now) return static_cast<long long>(g_clock.now());
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<long long>(ts.tv_sec);
}

std::string boot_id() {
    FILE* f = fopen(path("/proc/sys/kernel/random/boot_id").c_str(), "re");
    if (f == nullptr) return {};
    char text[64] = {};
    const bool got = fgets(text, sizeof text, f) != nullptr;
    fclose(f);
    if (!got) return {};
    std::string id;
    // Stops at the first character that is neither a hex digit nor a dash, which drops the newline
    // fgets keeps.
    for (const char* c = text; *c != '\0' && (isxdigit(static_cast<unsigned char>(*c)) || *c == '-'); ++c) id += *c;
    return id;
}

void set_syslog_name(const char* name) { g_syslog_name = name; }

// The mask drops facility bits: LOG_DAEMON | LOG_INFO is stored as LOG_INFO.
void set_syslog_level(int priority) { g_syslog_level = priority & LOG_PRIMASK; }
int syslog_level() { return g_syslog_level; }

void syslog_line(int priority, const char* text) {
    if ((priority & LOG_PRIMASK) > g_syslog_level) return;
    // The form the system log daemons all read: <PRI>Mmm dd hh:mm:ss TAG[PID]: MSG.
    const time_t t = now();
    tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    // When strftime returns 0 the buffer's contents are undefined, so it is made an empty string
    // before snprintf reads it.
    if (strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local) == 0) stamp[0] = '\0';
    std::string msg(text);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    char head[128];
    // LOG_DAEMON is 24 and LOG_ERR 3, so an error line starts with <27>.
    snprintf(head, sizeof head, "<%d>%s %s[%d]: ", LOG_DAEMON | (priority & LOG_PRIMASK), stamp,
             g_syslog_name.c_str(), static_cast<int>(getpid()));
    send_datagram(path("/dev/log"), std::string(head) + msg);
}

void notify(const char* state) {
    const char* where = getenv("NOTIFY_SOCKET");
    if (where == nullptr || where[0] == '\0') return;
    // Used as given, without path(): the variable already names the socket for this run.
    send_datagram(where, state);
}

// A pid means only that the fork succeeded. A command that cannot be executed shows up later, as a
// child with exit status 127.
pid_t spawn(const char* const argv[], int stdout_fd) {
    if (argv == nullptr || argv[0] == nullptr) return -1;
    const char* name = argv[0];
    std::string exe;
    bool search_path = strchr(name, '/') == nullptr;
    if (simulated() && search_path) {
        std::string standin = g_root + "/bin/" + name;
        if (access(standin.c_str(), X_OK) == 0) {
            exe = standin;
            search_path = false;
        } else if (is_machine_command(name)) {
            printf("Command not run: %s\n", name);
            fflush(stdout);
            return -1;
        }
    }
    if (exe.empty()) exe = name;

    // The child may write straight to the same descriptors, so text still buffered here has to go
    // out first to keep the output in order.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The copy dup2 makes does not inherit close-on-exec, so a descriptor opened with
        // O_CLOEXEC still reaches the command as its standard output.
        if (stdout_fd >= 0 && stdout_fd != STDOUT_FILENO) dup2(stdout_fd, STDOUT_FILENO);
        char* const* args = const_cast<char* const*>(argv);
        if (search_path)
            execvp(exe.c_str(), args);
        else
            execv(exe.c_str(), args);
        // _exit, not exit: the child must not run the parent's exit handlers or flush its copy of
        // the parent's buffers.
        _exit(127);
    }
    return pid;
}

int run(const char* const argv[], int stdout_fd) {
    pid_t pid = spawn(argv, stdout_fd);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // Anything but an interruption ends the wait, such as ECHILD when SIGCHLD is ignored and
        // the kernel has already collected the child.
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int open_regular(const char* path, int flags) {
    // Non-blocking only for the open itself: a FIFO would otherwise wait for
    // a partner here, before it could be refused.
    const int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat st {};
    // Checks the open descriptor and not the path, so the file tested is the file handed back even
    // if the name changes meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Set after close, which may change errno itself.
        errno = EINVAL;
        return -1;
    }
    // Clears this one flag and writes the others back, so O_APPEND survives.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

long long meminfo_free_kb(const char* text) {
    for (const char* line = text; line != nullptr && *line != '\0';) {
        // Compared at line starts only. "MemFree:   51200 kB" gives 51200, as strtoll skips the
        // blanks and stops before the unit.
        if (strncmp(line, "MemFree:", 8) == 0) {
            char* end = nullptr;
            errno = 0;
            const long long kb = strtoll(line + 8, &end, 10);
            // No digits, an overflow or a negative figure all give -1, the same as a missing line.
            return end != line + 8 && errno == 0 && kb >= 0 ? kb : -1;
        }
        line = strchr(line, '\n');
        if (line != nullptr) ++line;
    }
    return -1;
}

int sysinfo(struct sysinfo* info) {
    const int r = ::sysinfo(info);
    // The other fields keep the kernel's values; an unreadable or unusable meminfo leaves the free
    // memory as the kernel gave it too.
    if (r != 0 || !simulated()) return r;
    FILE* f = fopen(path("/proc/meminfo").c_str(), "re");
    if (f == nullptr) return r;
    char text[4096];
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const long long kb = meminfo_free_kb(text);
    if (kb >= 0) {
        // Capped so that it fits an unsigned long of either width: with 32 bits the limit is
        // 2147483647.
        info->freeram = static_cast<unsigned long>(std::min<long long>(kb, static_cast<long long>(ULONG_MAX >> 1)));
        info->mem_unit = 1024;
    }
    return r;
}

FILE* fopen_regular(const char* path, const char* mode) {
    const std::string m(mode);
    int flags = 0;
    // Modes are matched exactly, so "rb" or "w+" ends in EINVAL.
    if (m == "r")
        flags = O_RDONLY;
    else if (m == "r+")
        flags = O_RDWR;
    else if (m == "w")
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (m == "a")
        flags = O_WRONLY | O_CREAT | O_APPEND;
    else if (m == "a+")
        flags = O_RDWR | O_CREAT | O_APPEND;
    else {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = open_regular(path, flags);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    // fdopen takes over the descriptor only when it succeeds; on failure it is still ours to
    // close.
    if (f == nullptr) close(fd);
    return f;
}

bool sync_dir(const char* dir) {
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    // Saved because close may overwrite the error of a failed fsync, which the caller is to see.
    const int err = errno;
    close(fd);
    errno = err;
    return synced;
}

bool rs485_refusal_accepted(int fd, int err) {
    // ENOTTY from the kernel's pseudo-terminal; an emulator that does not know the
    // request says ENOSYS or EINVAL instead.
    if (!simulated() || (err != ENOTTY && err != ENOSYS && err != EINVAL)) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    // Unix98 pseudo-terminal slaves use majors 136 to 143.
    unsigned maj = major(st.st_rdev);
    return maj >= 136 && maj <= 143;
}

}  // namespace plat
