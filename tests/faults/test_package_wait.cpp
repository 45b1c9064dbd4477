// A reboot while a package is being installed: the real board, whose poller
// reboots at once (its device line is /dev/null, which refuses RS-485 mode),
// with the test holding dpkg's lock under the simulation root. The reboot
// waits while the lock is held, says so once, and goes ahead when the lock is
// let go, or after 10 minutes of the boot clock, which the fast clock runs in
// seconds.
#include <chrono>

#include "common/package_lock.h"

#include "datagram_sink.h"
#include "dpkg_lock.h"
#include "pad.h"

namespace {

using namespace zf;
using steady = std::chrono::steady_clock;

class PackageWait : public Pad {
protected:
    void SetUp() override {
        Pad::SetUp();
        reboot_expected_ = true;
    }

    // The board at `rate`, its poller on its way to reboot; true once the
    // wait is said in the system log.
    bool start_rebooting_board(double rate) {
        rate_ = rate;
        start(online_su(), zt::fast_clock_and_boot(rate));
        fs::remove(root_.path("dev/ttyS2"));
        fs::create_symlink("/dev/null", root_.path("dev/ttyS2"));
        const bool waiting = syslog_.wait_for(pkglock::WAITING_LINE, 1, 30000);
        waiting_since_ = steady::now();
        return waiting;
    }

    // Fast-clock seconds since the wait was said.
    double fast_seconds_waited() const {
        return std::chrono::duration<double>(steady::now() - waiting_since_).count() * rate_;
    }

    // Watches for `fast_s` seconds of the fast clock that no reboot is run.
    ::testing::AssertionResult no_reboot_for(double fast_s) const {
        const auto until = steady::now() + std::chrono::milliseconds(static_cast<long>(fast_s / rate_ * 1000));
        while (steady::now() < until) {
            if (!root_.calls("reboot").empty())
                return ::testing::AssertionFailure() << "rebooted after " << fast_seconds_waited() << " s";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ::testing::AssertionSuccess();
    }

    zt::DatagramSink syslog_{root_.path("dev/log")};
    double rate_ = 1;
    steady::time_point waiting_since_;
};

TEST_F(PackageWait, RebootWaitsWhileDpkgHoldsItsLockAndGoesAheadWhenItIsLetGo) {
    ASSERT_TRUE(syslog_.bound());
    zt::DpkgLock dpkg(root_);
    ASSERT_TRUE(dpkg.held());
    // Ten minutes in 30 s: a wait of 5 fast minutes watched, and time to spare
    // after the lock goes before the bound could end the wait instead.
    ASSERT_TRUE(start_rebooting_board(20)) << diag();
    EXPECT_TRUE(no_reboot_for(300));
    EXPECT_EQ(syslog_.with(pkglock::WAITING_LINE).size(), 1u);
    const std::vector<std::string> waiting = syslog_.with(pkglock::WAITING_LINE);
    EXPECT_EQ(waiting.front().rfind("<28>", 0), 0u) << "daemon, warning: " << waiting.front();
    EXPECT_NE(waiting.front().find("zrn_board["), std::string::npos) << waiting.front();
    EXPECT_EQ(count_of(out(), pkglock::WAITING_LINE), 1) << out();
    EXPECT_NE(out().find("RS-485_1 initialization error rs485_error_type = 2\n"), std::string::npos) << out();

    dpkg.let_go();
    const auto let_go = steady::now();
    // Then sync and the 5-s wait, as for any reboot.
    ASSERT_TRUE(zt::eventually([&] { return root_.calls("reboot").size() == 1; }, 12000)) << diag();
    EXPECT_LT(std::chrono::duration<double>(steady::now() - let_go).count(), 12.0);
    EXPECT_TRUE(syslog_.wait_for(pkglock::FREED_LINE)) << diag();
    EXPECT_TRUE(syslog_.with(pkglock::TIMED_OUT_LINE).empty());
    EXPECT_EQ(syslog_.with(pkglock::WAITING_LINE).size(), 1u);
}

TEST_F(PackageWait, RebootGoesAheadAfterTenMinutesOfALockNeverLetGo) {
    ASSERT_TRUE(syslog_.bound());
    zt::DpkgLock dpkg(root_);
    ASSERT_TRUE(dpkg.held());
    ASSERT_TRUE(start_rebooting_board(100)) << diag();
    ASSERT_TRUE(syslog_.wait_for(pkglock::TIMED_OUT_LINE, 1, 30000)) << diag();
    EXPECT_GE(fast_seconds_waited(), pkglock::WAIT_LIMIT_S * 0.97);
    ASSERT_TRUE(zt::eventually([&] { return root_.calls("reboot").size() == 1; }, 12000)) << diag();
    EXPECT_TRUE(dpkg.held()) << "the reboot did not wait for it";
    EXPECT_EQ(syslog_.with(pkglock::WAITING_LINE).size(), 1u);
    EXPECT_TRUE(syslog_.with(pkglock::FREED_LINE).empty());
    EXPECT_EQ(count_of(out(), pkglock::WAITING_LINE), 1) << out();
}

}  // namespace
