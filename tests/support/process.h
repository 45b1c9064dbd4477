// Starting a real program for an end-to-end test and watching its output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zt {

class Process {
public:
    // Starts `exe` with `args` in directory `cwd`, ZRN_ROOT=root and the extra
    // environment entries ("NAME=value"); standard output and error go to files.
    Process(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
            const std::string& root, const std::vector<std::string>& env = {});
    ~Process();  // stops the process and everything it forked (its process group)
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // Waits until standard output contains `text`; false on time-out.
    bool wait_for_output(const std::string& text, int timeout_ms = 5000) const;
    // Waits for the process to end by itself: its exit status, or -1 on time-out/signal.
    int wait_exit(int timeout_ms = 5000);
    void stop();  // SIGTERM then SIGKILL to the process group it leads

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string out_path_;
    std::string err_path_;
};

// Waits until `pred` holds, polling every 10 ms; false on time-out.
template <typename Pred>
bool eventually(Pred pred, int timeout_ms = 5000);

}  // namespace zt

#include <chrono>
#include <thread>

template <typename Pred>
bool zt::eventually(Pred pred, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}
