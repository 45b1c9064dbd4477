// zrn_monitor's world in the end-to-end tests: the processes of the test's
// private PID namespace as /proc shows them, the program files a supervisor
// chooses from, and the processes its output says it stopped.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim_root.h"
#include "text.h"

namespace zm {

inline constexpr double kRate = 100;  // a 200-s watch cycle in two seconds

inline std::string proc_file(pid_t pid, const char* what) {
    return zt::read_file("/proc/" + std::to_string(pid) + "/" + what);
}

// The path a process was started by (its first argument).
inline std::string argv0(pid_t pid) {
    const std::string cmdline = proc_file(pid, "cmdline");
    return cmdline.substr(0, cmdline.find('\0'));
}

// "pid (comm) S ppid pgrp session ...": the fields after the name.
inline std::vector<std::string> stat_fields(pid_t pid) {
    const std::string stat = proc_file(pid, "stat");
    const size_t close = stat.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream in(stat.substr(close + 2));
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
}

inline bool ended(pid_t pid) {
    const auto f = stat_fields(pid);
    return f.empty() || f[0] == "Z";
}

// Live processes started by exactly this path.
inline std::vector<pid_t> running(const std::string& path) {
    std::vector<pid_t> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (argv0(pid) == path && !ended(pid)) found.push_back(pid);
    }
    return found;
}

// The processes a supervisor's output says it stopped, in order.
inline std::vector<pid_t> killed(const std::string& out) {
    std::vector<pid_t> pids;
    const std::regex line("Command:  kill ([0-9]+)\n");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) pids.push_back(std::stoi((*it)[1]));
    return pids;
}

inline void copy_program(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
}

// The board under test at `to`, as an installer would put it there.
inline void install_board(const zt::SimRoot& root, const std::string& to) {
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(to).parent_path());
    root.install_as("zrn_board", to);
    fs::permissions(to, fs::perms::owner_all);
}
inline const std::regex kRestartLine(
    "Restart zrn_board 1  [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\n\n");

// What the test's supervisors started goes before the roots do.
class Started {
public:
    ~Started() {
        for (pid_t p : pids_) kill(p, SIGKILL);
    }
    void add(pid_t p) { pids_.push_back(p); }

private:
    std::vector<pid_t> pids_;
};

}  // namespace zm
