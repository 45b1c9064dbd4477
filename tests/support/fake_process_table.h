// A process list of the test's own making for the supervisor's modules: each
// process a directory with cmdline, comm, stat, environ and an exe link, as
// /proc shows them. A signal is recorded, never sent; the process then ends
// (its directory goes) unless it was made to hold out for more signals. A test
// hands the supervisor's steps a context whose process table is this one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "monitor/monitor_process.h"
#include "sim_root.h"

namespace zt {

// A command line as /proc shows it: each word ended by '\0'.
inline std::string args(std::initializer_list<std::string> words) {
    std::string s;
    for (const auto& w : words) s += w + '\0';
    return s;
}

struct FakeProcess {
    pid_t pid = 0;
    std::string cmdline;                  // arguments separated by '\0'; empty for none
    std::optional<std::string> zrn_root;  // ZRN_ROOT in its environment, if any
    std::string exe;                      // what /proc/<pid>/exe points to
    std::string comm = "sh";
    char state = 'S';
    bool environ_readable = true;
    int signals_to_end = 1;
};

class FakeProcessTable {
public:
    explicit FakeProcessTable(const std::string& dir) : dir_(dir) {
        std::filesystem::create_directories(dir_);
        dir_of_current() = dir_;
        holdouts().clear();
        signalled().clear();
    }
    ~FakeProcessTable() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    FakeProcessTable(const FakeProcessTable&) = delete;
    FakeProcessTable& operator=(const FakeProcessTable&) = delete;

    // The seam: this list read, its signals recorded.
    mon::ProcessTable process_table() const { return mon::ProcessTable{dir_, &FakeProcessTable::record}; }
    // A fresh supervisor context over this list.
    mon::Monitor monitor() const {
        mon::Monitor m;
        m.seams.process_table = process_table();
        return m;
    }

    void add(const FakeProcess& p) const {
        const std::string d = dir_ + "/" + std::to_string(p.pid);
        std::filesystem::create_directories(d);
        write_file(d + "/cmdline", p.cmdline);
        write_file(d + "/comm", p.comm + "\n");
        write_file(d + "/stat", std::to_string(p.pid) + " (" + p.comm + ") " + p.state + " 1 1 1 0 -1\n");
        if (p.environ_readable) {
            std::string env = std::string("PATH=/usr/bin") + '\0';
            if (p.zrn_root) env += "ZRN_ROOT=" + *p.zrn_root + '\0';
            env += std::string("HOME=/root") + '\0';
            write_file(d + "/environ", env);
        }
        if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, d + "/exe");
        holdouts()[p.pid] = p.signals_to_end;
    }
    bool running(pid_t pid) const { return exists(dir_ + "/" + std::to_string(pid)); }
    // (pid, signal) in the order the supervisor sent them.
    static std::vector<std::pair<pid_t, int>>& signalled() {
        static std::vector<std::pair<pid_t, int>> s;
        return s;
    }

private:
    static int record(pid_t pid, int sig) {
        signalled().emplace_back(pid, sig);
        if (--holdouts()[pid] <= 0) std::filesystem::remove_all(dir_of_current() + "/" + std::to_string(pid));
        return 0;
    }
    static std::map<pid_t, int>& holdouts() {
        static std::map<pid_t, int> h;
        return h;
    }
    static std::string& dir_of_current() {
        static std::string d;
        return d;
    }
    std::string dir_;
};

}  // namespace zt
