// The board's wall clock stepped while it waits (as its own "date" steps it
// to the SU's clock, by hours or by years, either way): the poller waiting at
// the write gate and the board process waiting for the port lock neither
// give up early nor wait for good.
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/ipc.h"
#include "pad.h"

namespace {

using namespace zf;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kSu = online_su({"--address", "7,50,100,150,200,247", "--reg", "1=7"});
const Words kServed = su_values(3, 544, 2);

struct Step {
    const char* name;
    long long seconds;
};
const Step kSteps[] = {{"BackAnHour", -3600}, {"ForwardAnHour", 3600}, {"ForwardTwentyYears", 20LL * 365 * 86400}};

class ClockStep : public Pad, public ::testing::WithParamInterface<Step> {
protected:
    void start_stepped() {
        step_file_ = root_.path("clock_step");
        ASSERT_TRUE(zt::write_clock_step(step_file_, 0));
        start(kSu, {}, zt::stepped_clock(step_file_));
        ASSERT_TRUE(serving(7, 3, 544, kServed)) << diag();
    }
    // Answered polls of the SU after request `from` of its log.
    int polls_after(size_t from) const {
        const auto all = su_->requests();
        int n = 0;
        for (size_t i = from; i < all.size(); ++i) n += all[i].bytes.size() > 1 && all[i].bytes[1] == 0x15 && all[i].answered();
        return n;
    }
    std::string step_file_;
};

// The board is stopped in the middle of forwarding a SCADA write, the write
// gate closed, and the clock steps while the poller waits there. The board
// then goes on: the gate opens, and the poller polls again, never having
// asked for a reboot.
TEST_P(ClockStep, ThePollerWaitingAtTheWriteGateNeitherRebootsNorWaitsOnceItOpens) {
    start_stepped();
    ASSERT_TRUE(su_->command("delay 300"));  // the forwarded write's answer comes late
    const size_t asked = su_->requests().size();
    const Bytes write = write_one(7, 550, 0x2468);
    ASSERT_EQ(ask(write), write) << diag();
    // The write at the SU: the board holds the gate until its answer is in.
    const auto write_at_su = [&] {
        const auto all = su_->requests();
        for (size_t i = asked; i < all.size(); ++i)
            if (all[i].bytes == write) return true;
        return false;
    };
    ASSERT_TRUE(zt::eventually(write_at_su, 10000)) << diag();
    ASSERT_EQ(kill(board_->pid(), SIGSTOP), 0);
    ASSERT_TRUE(stopped(board_->pid()));
    ASSERT_TRUE(zt::write_clock_step(step_file_, GetParam().seconds));
    // The forwarding outlasts the step by a second: ten times the preload's
    // look at the step, and far longer than a poller spinning on the clock
    // needs to see it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(kill(board_->pid(), SIGCONT), 0);

    const size_t resumed_from = su_->requests().size();
    ASSERT_TRUE(su_->command("delay 0"));
    EXPECT_TRUE(zt::eventually([&] { return polls_after(resumed_from) >= 3; }, 20000)) << "polls resume\n" << diag();
    EXPECT_TRUE(root_.calls("reboot").empty()) << diag();
    EXPECT_EQ(count_of(out(), "Can not get the semaphore"), 0) << diag();
}

// The poller stopped holding the port lock, a SCADA write waiting for it in
// the board process, and the clock steps: the board gives up, rebooting
// ("Can not get the semaphore"), after LOCK_LIMIT_S of real time, neither
// sooner nor much later.
TEST_P(ClockStep, TheBoardWaitingForThePortLockGivesUpAfterItsLimitOfRealTime) {
    reboot_expected_ = true;
    start_stepped();
    ASSERT_TRUE(su_->command("silent"));  // every probe holds the lock for its whole time-out
    const pid_t p = poller();
    ASSERT_GT(p, 0);
    ASSERT_TRUE(stop_on_device_line(p));
    const Bytes write = write_one(7, 550, 0x4321);
    ASSERT_EQ(ask(write), write) << diag();
    const auto acknowledged = Clock::now();
    ASSERT_TRUE(zt::write_clock_step(step_file_, GetParam().seconds));

    ASSERT_TRUE(zt::eventually([&] { return !root_.calls("reboot").empty(); }, (LOCK_LIMIT_S + 20) * 1000)) << diag();
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - acknowledged).count();
    EXPECT_GE(waited, LOCK_LIMIT_S - 2) << "gave up early";
    EXPECT_LE(waited, LOCK_LIMIT_S + 10) << "waited beyond its limit";
    // Printed as well as logged: the log is named after the stepped month.
    EXPECT_GE(count_of(out(), "Can not get the semaphore"), 1) << diag();
    kill(p, SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(Faults, ClockStep, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<Step>& i) { return std::string(i.param.name); });

}  // namespace
