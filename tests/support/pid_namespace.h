// Runs the current test once more inside a private PID namespace with its own
// /proc, so that a program under test that looks for processes by name or
// signals them can only ever meet the processes of this test. Everything left
// in the namespace dies with it when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "process.h"

namespace zt {

// True inside the namespace: the test goes on there. False in the outer run,
// once the inner run has ended and its result has been checked.
inline bool in_private_pid_namespace(int timeout_ms = 110000) {
    static constexpr const char* MARK = "ZRN_TEST_PID_NAMESPACE";
    if (getenv(MARK) != nullptr && getpid() == 1) return true;
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::array<char, 4096> self{};
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    EXPECT_GT(n, 0);
    if (n <= 0) return false;
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        setenv(MARK, "1", 1);
        execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", "--kill-child", self.data(), filter.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    const bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, timeout_ms);
    if (!ended) {
        // unshare takes the namespace's first process, and so all of it, along.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the run in the private PID namespace did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run in the private PID namespace failed";
    return false;
}

}  // namespace zt
