// zrn_monitor and the service manager, zrn_monitor's reboot held by the
// record it shares with the board, and its reboot waiting for a package
// install: the real program under a simulation root in a private PID
// namespace, with a fast wall and boot clock.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/package_lock.h"
#include "common/reboot_record.h"
#include "datagram_sink.h"
#include "dpkg_lock.h"
#include "pid_namespace.h"
#include "process.h"
#include "sim_root.h"
#include "text.h"
#include "well_pad.h"

namespace fs = std::filesystem;

namespace {

// A board program that runs and never beats.
void install_silent_board(const std::string& path) {
    zt::write_file(path, "#!/bin/sh\nexec sleep 1000\n");
    fs::permissions(path, fs::perms::owner_all);
}

double real_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(MonitorNotify, ReadyOnceTheBoardIsStartedThenAliveEverySecond) {
    if (!zt::in_private_pid_namespace()) return;
    zt::SimRoot root;
    root.add_standin("reboot");
    install_silent_board(root.app() + "zrn_board_1.0.0");
    zt::DatagramSink sd(root.path("notify"));
    ASSERT_TRUE(sd.bound());
    std::vector<std::string> env = zt::fast_clock(100);
    env.push_back("NOTIFY_SOCKET=" + sd.path());
    const auto start = std::chrono::steady_clock::now();
    zt::Process monitor(root.install("zrn_monitor"), {}, root.app(), root.dir(), env);
    ASSERT_TRUE(sd.wait_for("READY=1", 1, 30000)) << monitor.out();
    EXPECT_NE(monitor.out().find("Command:  nohup "), std::string::npos) << "ready only once the board is started";
    const std::vector<std::string> got = sd.received();
    const size_t ready = static_cast<size_t>(std::find(got.begin(), got.end(), "READY=1") - got.begin());
    ASSERT_TRUE(zt::eventually([&] {
        const auto& all = sd.received();
        return std::count(all.begin() + static_cast<long>(ready), all.end(), "WATCHDOG=1") >= 3;
    }, 10000)) << monitor.out();
    // At most one a second of the supervisor's life, whatever its wall clock does.
    const double lived = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::vector<std::string> all = sd.received();
    EXPECT_LE(std::count(all.begin(), all.end(), "WATCHDOG=1"), static_cast<long>(lived) + 2);
    for (const std::string& d : all) EXPECT_TRUE(d == "READY=1" || d == "WATCHDOG=1") << d;
    EXPECT_EQ(std::count(all.begin(), all.end(), "READY=1"), 1);
}

// Three reboots already in this boot's hour (the board's): the supervisor's
// own reboot for a stalled heartbeat is held, the board left running, and it
// follows once the hour is over.
TEST(MonitorHold, StallRebootIsHeldByTheSharedRecordAndFollowsAfterTheHour) {
    if (!zt::in_private_pid_namespace()) return;
    constexpr double kRate = 200;  // a watch cycle in a second
    zt::SimRoot root;
    root.add_standin("reboot");
    root.lay_out_board_hardware();
    const std::string app = root.app();
    install_silent_board(app + "zrn_board_1.0.0");
    const std::string boot = "9a8b7c6d-1111-4222-8333-444455556666";
    fs::create_directories(root.path("proc/sys/kernel/random"));
    zt::write_file(root.path("proc/sys/kernel/random/boot_id"), boot + "\n");
    // This boot began 2600 s ago; its reboots came at 2400, 2500 and 2600 s.
    zt::write_file(rebootrec::record_path(app), rebootrec::format({{boot, 2400}, {boot, 2500}, {boot, 2600}}));
    const time_t anchor = time(nullptr);
    std::vector<std::string> env = zt::fast_clock(kRate, anchor);
    char boot_at[48];
    snprintf(boot_at, sizeof boot_at, "ZRN_FAST_BOOT=%.3f", anchor + (real_now() - anchor) * kRate - 2600);
    env.emplace_back(boot_at);
    zt::DatagramSink syslog(root.path("dev/log"));
    ASSERT_TRUE(syslog.bound());
    const auto started = std::chrono::steady_clock::now();
    zt::Process monitor(root.install("zrn_monitor"), {}, app, root.dir(), env);

    ASSERT_TRUE(monitor.wait_for_output("Reboot held: ", 30000)) << monitor.out();
    EXPECT_TRUE(root.calls("reboot").empty());
    ASSERT_TRUE(syslog.wait_for("]: Reboot held: ")) << monitor.out();
    const std::vector<std::string> held = syslog.with("]: Reboot held: ");
    EXPECT_EQ(held.front().rfind("<28>", 0), 0u) << held.front();
    EXPECT_NE(held.front().find("zrn_monitor[" + std::to_string(monitor.pid()) + "]"), std::string::npos);
    EXPECT_EQ(syslog.with("]: Heartbeat unchanged for 3 watch cycles").size(), 1u);
    // The LED in the hold's rhythm: both states come and go.
    const std::string led = root.path("sys/class/gpio/gpio9/value");
    EXPECT_TRUE(zt::eventually([&] { return zt::read_file(led) == "1"; }, 6000));
    EXPECT_TRUE(zt::eventually([&] { return zt::read_file(led) == "0"; }, 6000));

    // Still watching, and still saying it held only once.
    const std::string cycle_after = "Watch cycle 9:";
    ASSERT_TRUE(monitor.wait_for_output(cycle_after, 30000)) << monitor.out();
    EXPECT_EQ(zt::count_of(monitor.out(), "Reboot held: "), 1);
    EXPECT_EQ(monitor.out().find("Command:  kill"), std::string::npos) << "the board is left running while held";
    EXPECT_TRUE(root.calls("reboot").empty());

    // Held until 2400 s + one hour of this boot: 3400 s after the start.
    ASSERT_TRUE(zt::eventually([&] { return root.calls("reboot").size() == 1; }, 40000)) << monitor.out();
    const double fast_elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * kRate;
    EXPECT_GE(fast_elapsed, 3400 * 0.97);
    EXPECT_NE(monitor.out().find("ZRN monitor command:  reboot\n"), std::string::npos) << monitor.out();
    EXPECT_TRUE(syslog.wait_for("]: Rebooting the board: its hold is over"));
    const rebootrec::Record r = rebootrec::parse(zt::read_file(rebootrec::record_path(app)));
    ASSERT_TRUE(r.readable);
    // The reboot comes at the first watch cycle after 3400 s, and a cycle is
    // 200 s here: the entry of 2500 s may have expired by then as well.
    ASSERT_GE(r.entries.size(), 2u);
    ASSERT_LE(r.entries.size(), 3u);
    const rebootrec::Entry& added = r.entries.back();
    EXPECT_EQ(added.boot, boot);
    EXPECT_GE(added.at, 3400 * 0.97);
    for (const rebootrec::Entry& e : r.entries) {
        EXPECT_NE(e.at, 2400) << "the oldest expired";
        EXPECT_GT(e.at + rebootrec::WINDOW_S, added.at) << "only the hour's reboots are kept";
    }
}

// dpkg at work when the heartbeat has stalled: the supervisor's reboot waits,
// with the board left running and the service manager still told it is
// alive, and goes ahead once the lock is let go.
TEST(MonitorPackageWait, StallRebootWaitsForDpkgsLockStillAliveThenGoesAhead) {
    if (!zt::in_private_pid_namespace()) return;
    constexpr double kRate = 50;  // a watch cycle in 4 s, the wait's bound in 12 s
    zt::SimRoot root;
    root.add_standin("reboot");
    install_silent_board(root.app() + "zrn_board_1.0.0");
    zt::DpkgLock dpkg(root);
    ASSERT_TRUE(dpkg.held());
    zt::DatagramSink syslog(root.path("dev/log"));
    zt::DatagramSink sd(root.path("notify"));
    ASSERT_TRUE(syslog.bound() && sd.bound());
    std::vector<std::string> env = zt::fast_clock_and_boot(kRate);
    env.push_back("NOTIFY_SOCKET=" + sd.path());
    zt::Process monitor(root.install("zrn_monitor"), {}, root.app(), root.dir(), env);

    ASSERT_TRUE(syslog.wait_for(pkglock::WAITING_LINE, 1, 60000)) << monitor.out();
    EXPECT_EQ(syslog.with("]: Heartbeat unchanged for 3 watch cycles: rebooting the board").size(), 1u);
    const size_t alive_before = sd.received().size();
    // Five fast minutes of the wait, well short of its bound.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(300 / kRate * 1000));
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(root.calls("reboot").empty()) << monitor.out();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::vector<std::string> waiting = syslog.with(pkglock::WAITING_LINE);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_NE(waiting.front().find("zrn_monitor[" + std::to_string(monitor.pid()) + "]"), std::string::npos);
    EXPECT_EQ(zt::count_of(monitor.out(), pkglock::WAITING_LINE), 1) << monitor.out();
    EXPECT_EQ(monitor.out().find("Command:  kill"), std::string::npos) << "the board is left running while it waits";
    // Six seconds: one a second, give or take the edges.
    const std::vector<std::string> alive = sd.received();
    EXPECT_GE(std::count(alive.begin() + static_cast<long>(alive_before), alive.end(), "WATCHDOG=1"), 4);

    dpkg.let_go();
    ASSERT_TRUE(zt::eventually([&] { return root.calls("reboot").size() == 1; }, 5000)) << monitor.out();
    EXPECT_TRUE(syslog.wait_for(pkglock::FREED_LINE)) << monitor.out();
    EXPECT_TRUE(syslog.with(pkglock::TIMED_OUT_LINE).empty());
    const std::string out = monitor.out();
    EXPECT_LT(out.find(pkglock::FREED_LINE), out.find("Command:  kill")) << out;
    EXPECT_NE(out.find("ZRN monitor command:  reboot\n"), std::string::npos) << out;
}

}  // namespace
