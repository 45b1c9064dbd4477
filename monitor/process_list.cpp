#include "monitor/process_list.h"

#include <dirent.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "common/platform.h"
#include "monitor/startup.h"

namespace mon {

namespace {

constexpr const char* RESTART_LOG = "/etc/ZRN/temp_f_1";
// Enough for any environment a board process is started with; what lies
// beyond is not looked at.
constexpr std::streamsize ENVIRON_LIMIT = 1 << 20;

using NameField = std::array<char, NAME_FIELD + 1>;

bool read_text(const std::string& path, std::string& text, std::streamsize limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(static_cast<size_t>(limit), '\0');
    in.read(text.data(), limit);
    text.resize(static_cast<size_t>(in.gcount()));
    return !in.bad();
}

// A zombie has ended already: it has no command line left and a signal does nothing.
bool has_ended(const std::string& dir) {
    std::string stat;
    if (!read_text(dir + "/stat", stat, 1024)) return true;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

// The base name of the first word of the command line (the path the program
// was started by), or the kernel's short name when there is no command line;
// cut to the field's width.
NameField process_name(const std::string& dir) {
    NameField name{};
    std::string text;
    if (read_text(dir + "/cmdline", text, 4096) && !text.empty() && text[0] != '\0') {
        text.resize(strnlen(text.c_str(), text.size()));
    } else if (read_text(dir + "/comm", text, 64)) {
        if (!text.empty() && text.back() == '\n') text.pop_back();
    } else {
        return name;
    }
    const size_t slash = text.rfind('/');
    const std::string_view base = slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
    const size_t n = std::min(base.size(), NAME_FIELD);
    std::copy_n(base.begin(), n, name.begin());
    return name;
}

std::string without_trailing_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p == "/" ? std::string() : p;
}

// ZRN_ROOT as the process was started with it; false when its environment
// cannot be read.
bool started_root(const std::string& dir, std::string& root) {
    std::string env;
    if (!read_text(dir + "/environ", env, ENVIRON_LIMIT)) return false;
    root.clear();
    static constexpr std::string_view key = "ZRN_ROOT=";
    for (size_t at = 0; at < env.size();) {
        const size_t end = std::min(env.find('\0', at), env.size());
        const std::string_view entry(env.data() + at, end - at);
        // The first entry is the one the process itself sees (getenv), so
        // the one that says whose it is.
        if (entry.substr(0, key.size()) == key) {
            root = without_trailing_slashes(std::string(entry.substr(key.size())));
            break;
        }
        at = end + 1;
    }
    return true;
}

// Whether the process belongs to the root this supervisor runs under. Its
// ZRN_ROOT decides; one that shows none belongs to a simulation root only
// when it runs a program file inside that root. A process that cannot be
// looked at is left alone.
bool of_this_root(const std::string& dir) {
    std::string theirs;
    if (!started_root(dir, theirs)) return false;
    if (!theirs.empty()) return plat::simulated() && theirs == plat::root();
    if (!plat::simulated()) return true;
    std::array<char, 4096> exe{};
    const ssize_t n = readlink((dir + "/exe").c_str(), exe.data(), exe.size() - 1);
    if (n <= 0) return false;
    const std::string_view path(exe.data(), static_cast<size_t>(n));
    const std::string inside = plat::root() + "/";
    return path.substr(0, inside.size()) == inside;
}

std::vector<pid_t> listed_pids(const ProcessTable& table) {
    std::vector<pid_t> pids;
    const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(table.dir.c_str()), closedir);
    if (!d) return pids;
    while (const dirent* e = readdir(d.get())) {
        const size_t len = strlen(e->d_name);
        if (len == 0 || len > PID_FIELD || strspn(e->d_name, "0123456789") != len) continue;
        const long pid = atol(e->d_name);
        if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

void stop_process(Monitor& monitor, pid_t pid, int signal) {
    if (signal == SIGKILL)
        printf("Command:  kill -9 %d\n", static_cast<int>(pid));
    else
        printf("Command:  kill %d\n", static_cast<int>(pid));
    monitor.seams.process_table.send_signal(pid, signal);
    keep_alive(monitor);
    plat::sleep_s(1);
}

void log_restart(int32_t& iii) {
    ++iii;
    char said[64];
    snprintf(said, sizeof said, "Stopped zrn_board (restart %d)", static_cast<int>(iii));
    plat::syslog_line(LOG_NOTICE, said);
    const time_t t = plat::now();
    std::array<char, 32> when{};
    if (ctime_r(&t, when.data()) == nullptr) snprintf(when.data(), when.size(), "??? ??? ?? ??:??:?? ????\n");
    FILE* f = plat::fopen_regular(plat::path(RESTART_LOG).c_str(), "a+");
    if (f == nullptr) return;
    fprintf(f, "Restart zrn_board %d  %s\n", static_cast<int>(iii), when.data());
    fclose(f);
}

}  // namespace

pid_t get_process_pid(const Monitor& monitor, const char* pattern) {
    const pid_t own = getpid();
    const ProcessTable& table = monitor.seams.process_table;
    for (const pid_t pid : listed_pids(table)) {
        if (pid == own) continue;
        const std::string dir = table.dir + "/" + std::to_string(pid);
        if (has_ended(dir)) continue;
        if (strstr(process_name(dir).data(), pattern) == nullptr) continue;
        if (!of_this_root(dir)) continue;
        return pid;
    }
    return 0;
}

void kill_all_modules(Monitor& monitor) {
    // A board process that ignores SIGTERM gets SIGKILL; one that not even
    // that ends (stuck in the kernel on a dead device) is given up on, since
    // the reboot that follows a stalled heartbeat is what ends it, and
    // waiting for it would keep the supervisor from ever rebooting.
    for (int tries = 0; tries < TERM_TRIES + KILL_TRIES; ++tries) {
        const pid_t pid = get_process_pid(monitor, "zrn_board");
        if (pid == 0) break;
        stop_process(monitor, pid, tries < TERM_TRIES ? SIGTERM : SIGKILL);
    }
    log_restart(monitor.iii);
}

void kill_all_inspectors(Monitor& monitor, pid_t own) {
    int tries = 0;
    for (pid_t pid = get_process_pid(monitor, "zrn_monitor"); pid != 0 && pid != own && tries < TERM_TRIES + KILL_TRIES;
         pid = get_process_pid(monitor, "zrn_monitor"), ++tries)
        stop_process(monitor, pid, tries < TERM_TRIES ? SIGTERM : SIGKILL);
}

}  // namespace mon
