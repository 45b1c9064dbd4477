#include "monitor/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/home.h"
#include "common/platform.h"
#include "monitor/process_list.h"

namespace mon {

namespace {

constexpr long WAIT_STEP_MS = 100;

// In the grandchild: the program's own session and nothing of the supervisor's.
[[noreturn]] void exec_detached(const char* path) {
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
        if (null > 2) close(null);
    }
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    const char* const argv[] = {path, nullptr};
    execv(path, const_cast<char* const*>(argv));
    _exit(127);
}

}  // namespace

std::string monitor_home(const char* argv0) {
    const int n = home_path(argv0);
    return n > 0 ? std::string(argv0, static_cast<size_t>(n) + 1) : std::string();
}

void keep_alive(Monitor& monitor) {
    const time_t now = plat::monotonic_now();
    if (now == monitor.alive_told_at) return;
    monitor.alive_told_at = now;
    plat::notify("WATCHDOG=1");
}

void wait_period(Monitor& monitor, time_t start, long period) {
    time_t last = start;
    // Counted in the clock's own width: a clock set forward by decades (an SU
    // whose clock reads 2099) is a step no 32-bit long holds.
    time_t elapsed = 0;
    for (;;) {
        const time_t now = plat::now();
        if (now > last) elapsed += now - last;
        last = now;
        if (elapsed >= period) return;
        keep_alive(monitor);
        if (monitor.wait_step != nullptr) monitor.wait_step(monitor);
        plat::sleep_ms(WAIT_STEP_MS);
    }
}

std::string program_path(const std::string& home, const char* name) {
    return (home.empty() ? std::string("./") : home) + name;
}

bool runnable(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool start_wait(Monitor& monitor) {
    for (int look = 0; look < START_LOOKS; ++look) {
        if (look > 0) wait_period(monitor, plat::now(), 1);
        if (get_process_pid(monitor, "zrn_board") != 0) return true;
    }
    return false;
}

void start_program(const std::string& home, const FileName& program) {
    if (home.empty())
        printf("Command:  nohup ./%s > /dev/null 2>&1 &\n", program.data());
    else
        printf("Command:  nohup %s%s > /dev/null 2>&1 &\n", home.c_str(), program.data());
    const std::string path = program_path(home, program.data());
    plat::syslog_line(LOG_NOTICE, ("Starting " + path).c_str());
    fflush(stdout);
    fflush(stderr);
    // Twice forked, as a shell's background job: the program is nobody's
    // child here and is never left a zombie of the supervisor.
    const pid_t child = fork();
    if (child == 0) {
        if (fork() == 0) exec_detached(path.c_str());
        _exit(0);
    }
    if (child > 0) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    plat::sleep_s(START_SETTLE_S);
}

}  // namespace mon
