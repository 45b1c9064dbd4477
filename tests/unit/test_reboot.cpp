/*
 * Runs reboot_board in a forked child under a simulated root, with fake sync and reboot commands
 * and a fake clock, and compares what it leaves behind with the exact expected text. run_reboot
 * prepares the root, forks, polls the child's files until the awaited event shows, kills the child
 * and collects the results. Parent and child exchange data through files under that root, so
 * output, log, call order and slept time all travel as text. The tests vary the reason, the home
 * directory and what is prepared before the fork.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "jobs/board/board_process.h"
#include "base/event_log.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/reboot_policy.h"
#include "base/serial_line.h"
#include "common/platform.h"
#include "common/reboot_record.h"
#include "jobs/board/channel_reader.h"
#include "process.h"
#include "rtu/crc16.h"
#include "rtu/reception.h"
#include "sim_root.h"

namespace {

constexpr time_t kWhen = 1710505800;  // Fri Mar 15 12:30:00 2024 UTC
// Carries its own line end, as ctime text does, so an expected log line with one more line end
// after it leaves an empty line in the log.
constexpr const char* kWhenText = "Fri Mar 15 12:30:00 2024\n";

struct RebootRun {
    std::string out;
    std::string log;
    std::vector<std::string> order;
    // Sum of all waits asked of the fake sleep; -1 means it was not called.
    long long slept_us = -1;
};

// reboot_board never returns, so it runs in a child of the test; the child is
// stopped by its pid once the reboot stand-in has recorded its call.
RebootRun run_reboot(int16_t reason, bool with_standin, bool with_log, const std::string& app = "",
                     const std::function<void(zt::SimRoot&)>& prepare = {}, const char* until = nullptr) {
    zt::SimRoot root;
    // Runs before the fork, so the child finds the prepared files from its first step.
    if (prepare) prepare(root);
    const std::string order = root.path("calls/order");
    // Both commands append to the same file, which is what makes their order visible.
    root.add_standin("sync", 0, "echo sync >> '" + order + "'");
    if (with_standin) root.add_standin("reboot", 0, "echo reboot >> '" + order + "'");
    const std::string out_path = root.path("stdout");
    const std::string log_path = root.path("log");
    const std::string slept_path = root.path("slept");

    const pid_t pid = fork();
    if (pid == 0) {
        // Fixes the zone in the child alone, so that local time formatting gives kWhenText on a
        // machine in any zone.
        setenv("TZ", "UTC", 1);
        tzset();
        root.activate();
        plat::init();
        // _exit leaves without running the exit handlers and stdio flushes inherited from the test
        // process.
        if (freopen(out_path.c_str(), "w", stdout) == nullptr) _exit(3);
        LogFd = with_log ? fopen(log_path.c_str(), "a+") : nullptr;
        home = app.empty() ? root.app() : app;
        rs485_error_type = 2;
        // The board process's longest silence, which reason 3 reports.
        constexpr int kLongestSilence = 50;
        // The fake sleep reports how long reboot_board waited before the reboot.
        plat::set_clock(plat::Clock{[]() -> time_t { return kWhen; }, [](long us) {
                                        // The total is kept across calls and the file is rewritten
                                        // each time, so it holds the sum even if the wait is split
                                        // into pieces.
                                        static long long total = 0;
                                        total += us;
                                        FILE* f = fopen(getenv("ZRN_SLEPT"), "w");
                                        fprintf(f, "%lld", total);
                                        fclose(f);
                                    }});
        // The sleep function captures nothing, so the path reaches it through the environment; it
        // must be set before reboot_board makes its first wait.
        setenv("ZRN_SLEPT", slept_path.c_str(), 1);
        reboot_board(reason, kLongestSilence);
    }
    RebootRun r;
    const bool ended = zt::eventually([&] {
        const std::string out = zt::read_file(out_path);
        // A held reboot runs no command, so such a run can be recognised only by its text.
        if (until != nullptr) return out.find(until) != std::string::npos;
        if (with_standin) return root.calls("reboot").size() == 1;
        return out.find("Command not run: reboot") != std::string::npos;
    });
    EXPECT_TRUE(ended);
    // Still alive: it waits for the machine to take it down.
    usleep(50000);
    // With WNOHANG, 0 means the child exists and has not ended; its pid would mean that
    // reboot_board had returned or crashed.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    r.out = zt::read_file(out_path);
    r.log = zt::read_file(log_path);
    r.order = root.calls("order");
    const std::string slept = zt::read_file(slept_path);
    r.slept_us = slept.empty() ? -1 : std::atoll(slept.c_str());
    return r;
}

TEST(Reboot, EachReasonWritesItsLinesByteForByte) {
    struct Case {
        int16_t reason;
        std::string log_line;
        std::string out_line;
    };
    const std::string w = kWhenText;
    const Case cases[] = {
        {0, "No response from device " + w + "\n", "No response from device \n"},
        {1, "No free RAM " + w + "\n", "No free RAM \n"},
        {2, "Can not get the semaphore " + w + "\n", "Can not get the semaphore \n"},
        {3, "MB master connection error max = 50 " + w + "\n", "MB master connection error max = 50\n"},
        {4, "RS-485_2 initialization error " + w + "\n", "RS-485_2 initialization error \n"},
        {5, "ASU TP lose connection " + w + "\n", "ASU TP lose connection \n"},
        {6, "RS-485_1 initialization error. rs485_error_type = 2 " + w + "\n",
         "RS-485_1 initialization error rs485_error_type = 2\n"},
        {9, "", ""},
    };
    for (const auto& c : cases) {
        const RebootRun r = run_reboot(c.reason, true, true);
        // The log has the reason before the command, while stdout has the command first. Reason 9
        // has no text of its own and leaves just the command lines.
        EXPECT_EQ(r.log, c.log_line + "Command: reboot " + w + "\n") << "reason " << c.reason;
        EXPECT_EQ(r.out, "Command:  reboot\n" + c.out_line) << "reason " << c.reason;
        EXPECT_EQ(r.order, (std::vector<std::string>{"sync", "reboot"})) << "reason " << c.reason;
        EXPECT_EQ(r.slept_us, 5000000) << "reason " << c.reason;
    }
}

// A process forked long ago holds a stream of a log set aside since: the
// reason reaches the month's current file all the same.
TEST(Reboot, ReasonGoesToTheCurrentLogNotToTheInheritedStream) {
    zt::SimRoot logs_root;
    const std::string app = logs_root.app();
    std::filesystem::create_directories(app + "SYS_LOGS");
    const RebootRun r = run_reboot(6, true, true, app);
    const std::string current = zt::read_file(app + "SYS_LOGS/" + log_month_name(kWhen));
    EXPECT_EQ(current, "RS-485_1 initialization error. rs485_error_type = 2 " + std::string(kWhenText) +
                           "\nCommand: reboot " + kWhenText + "\n");
    EXPECT_EQ(r.log, "") << "nothing through the old stream";
}

// Three reboots already in this boot's hour: the reason is still said, then
// the hold, once, and nothing is run.
TEST(Reboot, FourthInTheHourIsHeldWithItsReasonAndOneLine) {
    const std::string boot = "5b7f0a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
    const auto full = [&](zt::SimRoot& root) {
        std::filesystem::create_directories(root.path("proc/sys/kernel/random"));
        zt::write_file(root.path("proc/sys/kernel/random/boot_id"), boot + "\n");
        // The clock stands at kWhen, so the oldest entry is 600 s old and stops counting in 3600 -
        // 600 = 3000 s, the number given to held_line below.
        zt::write_file(rebootrec::record_path(root.app()),
                       rebootrec::format({{boot, kWhen - 600}, {boot, kWhen - 300}, {boot, kWhen - 60}}));
    };
    const RebootRun r = run_reboot(5, true, true, "", full, "Reboot held: ");
    const std::string held = rebootrec::held_line(3000) + "\n";
    EXPECT_EQ(r.out, "ASU TP lose connection \n" + held);
    // In the log the held line loses its own line end and gets a blank and the time text instead.
    EXPECT_EQ(r.log, "ASU TP lose connection " + std::string(kWhenText) + "\n" + held.substr(0, held.size() - 1) + " " +
                         kWhenText);
    EXPECT_TRUE(r.order.empty()) << "neither sync nor reboot while held";
}

TEST(Reboot, WithoutLogOrStandInNothingIsRebooted) {
    const RebootRun r = run_reboot(5, false, false);
    EXPECT_EQ(r.out, "Command:  reboot\nASU TP lose connection \nCommand not run: reboot\n");
    EXPECT_EQ(r.order, (std::vector<std::string>{"sync"}));
}

}  // namespace
