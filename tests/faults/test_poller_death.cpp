// The poller killed or frozen under the board process: it is reaped and
// replaced, the port lock it held is freed, and what cannot be repaired ends
// in a reboot that names the cause.
#include <algorithm>
#include <regex>

#include "jobs/board/poller_watch.h"
#include "pad.h"

namespace {

using namespace zf;

// The SU answers at addresses spread over the whole search, so that a
// search started anywhere finds it within a few seconds, and always reports
// 7, where it is then polled.
const std::vector<std::string> kSu = online_su({"--address", "7,50,100,150,200,247", "--reg", "1=7"});
const Words kServed = su_values(3, 544, 2);

// "<text>" and then the time as the log writes it ("Www Mmm dd hh:mm:ss yyyy").
bool stamped(const std::string& text, const std::string& line) {
    return std::regex_search(text, std::regex(line + R"([ :]*\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})"));
}

class PollerDeath : public Pad {
protected:
    // Waits for a poller other than those in `gone`.
    pid_t next_poller(const std::vector<pid_t>& gone, int timeout_ms = 15000) const {
        pid_t p = -1;
        zt::eventually([&] {
            p = poller();
            return p > 0 && std::find(gone.begin(), gone.end(), p) == gone.end();
        }, timeout_ms);
        return std::find(gone.begin(), gone.end(), p) == gone.end() ? p : -1;
    }
};

TEST_F(PollerDeath, KilledHoldingThePortLockIsReapedReplacedAndWritesReachTheSuAgain) {
    start(kSu);
    ASSERT_TRUE(serving(7, 3, 544, kServed)) << diag();
    ASSERT_TRUE(su_->command("silent"));  // every probe now holds the lock for its whole time-out
    const pid_t old = poller();
    ASSERT_GT(old, 0);
    ASSERT_TRUE(stop_on_device_line(old));
    ASSERT_EQ(kill(old, SIGKILL), 0);

    ASSERT_TRUE(wait_out("Modbus daemon ended, restarting")) << diag();
    EXPECT_TRUE(zt::eventually([&] { return !zt::exists("/proc/" + std::to_string(old)); })) << "left a zombie";
    const pid_t fresh = next_poller({old});
    ASSERT_GT(fresh, 0) << diag();
    EXPECT_TRUE(zt::eventually([&] { return count_of(out(), "Modbus daemon started...") == 2; })) << diag();
    // Until the new poller has found the SU the board serves nothing from the
    // frozen map, as when the SU is lost.
    EXPECT_EQ(read_regs(7, 3, 544, 2, 3), std::nullopt);

    const size_t asked = su_->requests().size();
    ASSERT_TRUE(su_->command("answer"));
    EXPECT_TRUE(zt::eventually([&] { return su_->requests().size() > asked; })) << "the new poller got the line";
    ASSERT_TRUE(zt::eventually([&] { return count_of(out(), "**** SU ON:") == 2; }, 30000)) << diag();

    const Bytes write = write_one(7, 550, 0x1234);
    ASSERT_TRUE(zt::eventually([&] { return ask(write) == write; }, 20000)) << "the write is acknowledged";
    EXPECT_TRUE(zt::eventually([&] {
        for (const auto& r : requests(6, 7))
            if (r.bytes == write && r.answered()) return true;
        return false;
    })) << "the write reached the SU";
    EXPECT_TRUE(serving(7, 3, 550, {0x1234}, 20000)) << "live values, polled from the SU";
    EXPECT_TRUE(stamped(log(), "Modbus daemon ended, restarting")) << log();
}

TEST_F(PollerDeath, StoppedHoldingThePortLockEndsTheBoardsWaitInARebootAfter30Seconds) {
    reboot_expected_ = true;
    start(kSu);
    ASSERT_TRUE(serving(7, 3, 544, kServed)) << diag();
    ASSERT_TRUE(su_->command("silent"));
    const pid_t p = poller();
    ASSERT_GT(p, 0);
    ASSERT_TRUE(stop_on_device_line(p));

    // Acknowledged first; the board then waits for the lock to forward it.
    const Bytes write = write_one(7, 550, 0x4321);
    ASSERT_EQ(ask(write), write) << diag();
    const auto acknowledged = std::chrono::steady_clock::now();
    ASSERT_TRUE(zt::eventually([&] { return !root_.calls("reboot").empty(); }, 60000)) << diag();
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - acknowledged);
    EXPECT_GE(waited.count(), 25) << "the board waits its full bound before it gives up";
    EXPECT_NE(log().find("Can not get the semaphore"), std::string::npos) << log();
}

TEST_F(PollerDeath, StoppedWhileTheSuIsFoundIsKilledAndReplacedAndItsLastValuesAreNotServedMeanwhile) {
    start(kSu);
    ASSERT_TRUE(serving(7, 3, 544, kServed)) << diag();
    const pid_t old = poller();
    ASSERT_GT(old, 0);
    ASSERT_EQ(kill(old, SIGSTOP), 0);
    ASSERT_TRUE(stopped(old));
    const auto frozen = std::chrono::steady_clock::now();

    // The master is answered as when the SU is lost, once the silence has
    // outlasted the bound, and not before.
    ASSERT_TRUE(zt::eventually([&] { return read_regs(7, 3, 544, 2, 1) == std::nullopt; },
                               (POLLER_SILENCE_LIMIT_S + 15) * 1000))
        << diag();
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - frozen);
    EXPECT_GE(waited.count(), POLLER_SILENCE_LIMIT_S - 1) << "a healthy poller's silence is allowed in full";
    ASSERT_TRUE(wait_out("Modbus daemon ended, restarting")) << diag();
    EXPECT_TRUE(zt::eventually([&] { return !zt::exists("/proc/" + std::to_string(old)); })) << "killed and collected";
    ASSERT_GT(next_poller({old}), 0) << diag();
    ASSERT_TRUE(zt::eventually([&] { return count_of(out(), "**** SU ON:") == 2; }, 30000)) << "the new poller found the SU\n"
                                                                                            << diag();
    EXPECT_TRUE(serving(7, 3, 544, kServed, 20000)) << "answered again" << diag();
    EXPECT_TRUE(stamped(log(), R"(Modbus daemon silent for \d+ s, killed)")) << log();
}

TEST_F(PollerDeath, FourthDeathWithinTenMinutesRebootsForTheMasterConnection) {
    reboot_expected_ = true;
    start(kSu);
    std::vector<pid_t> killed;
    for (int death = 1; death <= 4; ++death) {
        SCOPED_TRACE("death " + std::to_string(death));
        const pid_t p = next_poller(killed);
        ASSERT_GT(p, 0) << diag();
        // Killed only once it is under way, so that each poller counted below said so.
        ASSERT_TRUE(zt::eventually([&] { return count_of(out(), "Modbus daemon started...") >= death; })) << diag();
        ASSERT_EQ(kill(p, SIGKILL), 0);
        killed.push_back(p);
        EXPECT_TRUE(zt::eventually([&] { return !zt::exists("/proc/" + std::to_string(p)); })) << "left a zombie";
    }
    ASSERT_TRUE(zt::eventually([&] { return !root_.calls("reboot").empty(); }, 30000)) << diag();
    EXPECT_NE(log().find("MB master connection error max = "), std::string::npos) << log();
    EXPECT_EQ(count_of(out(), "Modbus daemon started..."), 4) << "no fifth poller";
}

}  // namespace
