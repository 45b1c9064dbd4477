#include "base/child_start.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/process_env.h"
#include "base/reboot_policy.h"

pid_t start_child() {
    fflush(stdout);
    if (LogFd != nullptr) fflush(LogFd);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // A child whose parent is gone would work for nobody: the poller polling
    // the SU, the archive process holding a stick mounted.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(0);
    forget_parents_hold();
    return 0;
}

std::string child_end_text(int wait_status) {
    char text[64];
    if (WIFSIGNALED(wait_status))
        snprintf(text, sizeof text, "signal %d (%s)", WTERMSIG(wait_status), strsignal(WTERMSIG(wait_status)));
    else
        snprintf(text, sizeof text, "exit status %d", WEXITSTATUS(wait_status));
    return text;
}
