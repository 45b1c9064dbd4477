// Runs code that may end in reboot_board (which never returns) in a child of
// the test, and reports what it printed and whether it asked for a reboot.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "process.h"
#include "sim_root.h"

namespace zt {

struct ChildRun {
    std::string out;
    std::string err;
    bool rebooted = false;  // reboot_board ran to its end
    int exit_status = -1;   // when the child ended by itself
};

// `dir` receives the child's output files. Without a reboot stand-in in the
// active simulation root, the reboot shows as "Command not run: reboot"; the
// child then waits for ever and is stopped by its pid.
template <typename Fn>
ChildRun run_in_child(const std::string& dir, Fn fn, int timeout_ms = 5000) {
    static int serial = 0;
    const std::string base = dir + "/child-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    const std::string out_path = base + ".out", err_path = base + ".err";
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (freopen(out_path.c_str(), "w", stdout) == nullptr || freopen(err_path.c_str(), "w", stderr) == nullptr)
            _exit(126);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        fn();
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    ChildRun r;
    int status = 0;
    bool ended = false;
    eventually(
        [&] {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                return true;
            }
            return read_file(out_path).find("Command not run: reboot") != std::string::npos;
        },
        timeout_ms);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        r.exit_status = WEXITSTATUS(status);
    }
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    r.rebooted = r.out.find("Command not run: reboot") != std::string::npos;
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

}  // namespace zt
