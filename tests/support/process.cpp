#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "sim_root.h"

namespace zt {

Process::Process(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& root, const std::vector<std::string>& env) {
    // Beside the root, not in it: a test may hand the program a root that is unusable.
    char out_tmpl[] = "/tmp/zrn-proc-out.XXXXXX";
    char err_tmpl[] = "/tmp/zrn-proc-err.XXXXXX";
    const int o = mkstemp(out_tmpl);
    const int e = mkstemp(err_tmpl);
    if (o < 0 || e < 0) throw std::runtime_error("mkstemp");
    out_path_ = out_tmpl;
    err_path_ = err_tmpl;
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // A group of its own: the board forks its poller and archive process,
        // and stopping the test's program must stop them too.
        setsid();
        dup2(o, 1);
        dup2(e, 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        setenv("ZRN_ROOT", root.c_str(), 1);
        for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(o);
    close(e);
}

Process::~Process() {
    stop();
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
}

std::string Process::out() const { return read_file(out_path_); }
std::string Process::err() const { return read_file(err_path_); }

bool Process::wait_for_output(const std::string& text, int timeout_ms) const {
    return eventually([&] { return out().find(text) != std::string::npos; }, timeout_ms);
}

int Process::wait_exit(int timeout_ms) {
    if (reaped_) return -1;
    int status = 0;
    const bool done = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms);
    if (!done) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Process::stop() {
    if (pid_ <= 0) return;
    if (!reaped_) {
        kill(-pid_, SIGTERM);
        int status = 0;
        if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 2000)) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        reaped_ = true;
    }
    // Whatever the program forked may outlive it: the group goes too.
    kill(-pid_, SIGKILL);
}

}  // namespace zt
