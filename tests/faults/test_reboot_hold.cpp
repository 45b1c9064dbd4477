// A fault that comes back after every reboot: the real board, started again
// for every simulated boot (a new boot id and a boot clock that starts at
// zero), with the SCADA master silent after its first answer, so that every
// boot ends in "ASU TP lose connection". Three reboots go ahead, the fourth
// is held for the rest of the hour (said once, in the system log too, the LED
// in its hold rhythm, the SCADA link still served) and follows when the hour
// of this boot is over.
#include <chrono>

#include "common/reboot_record.h"

#include "datagram_sink.h"
#include "pad.h"

namespace {

using namespace zf;

// Nine silent minutes in 5.4 s, the hour in 36 s: time enough, even in a
// sanitizer build, to watch the LED and ask the held board before it reboots.
constexpr double kRate = 100;

class RebootHold : public Pad {
protected:
    void SetUp() override {
        Pad::SetUp();
        fs::create_directories(root_.path("proc/sys/kernel/random"));
        reboot_expected_ = true;
    }

    // The fast wall clock the programs see now.
    double fast_now() const {
        const double real = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        return static_cast<double>(anchor_) + (real - static_cast<double>(anchor_)) * kRate;
    }

    static std::string boot_id(int n) {
        char id[40];
        snprintf(id, sizeof id, "%08d-1111-4222-8333-444455556666", n);
        return id;
    }

    // The board of boot n, its boot clock starting now; what ran before is gone.
    void boot(int n) {
        board_.reset();
        su_.reset();
        zt::write_file(root_.path("proc/sys/kernel/random/boot_id"), boot_id(n) + "\n");
        std::vector<std::string> env = fast_clock(kRate, anchor_);
        char boot_at[48];
        snprintf(boot_at, sizeof boot_at, "ZRN_FAST_BOOT=%.3f", fast_now());
        env.emplace_back(boot_at);
        booted_ = std::chrono::steady_clock::now();
        start(online_su(), env);
    }

    // The LED's value as the board wrote it last.
    char led() const {
        const std::string v = zt::read_file(root_.path("sys/class/gpio/gpio9/value"));
        return v.empty() ? '?' : v[0];
    }

    const time_t anchor_ = time(nullptr);
    std::chrono::steady_clock::time_point booted_;
};

// Samples the LED until two dark stretches of at least 2 s have been seen,
// and counts the flashes between them.
int flashes_between_long_darks(const std::function<char()>& led, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
    auto dark_since = clock::now();
    bool was_on = true, seen_long_dark = false;
    int flashes = 0;
    while (clock::now() < end) {
        const bool on = led() == '1';
        const auto now = clock::now();
        if (on && !was_on) {
            if (now - dark_since >= std::chrono::milliseconds(2000)) {
                if (seen_long_dark) return flashes;
                seen_long_dark = true;
                flashes = 0;
            }
            ++flashes;
        }
        if (!on && was_on) dark_since = now;
        was_on = on;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

TEST_F(RebootHold, ThreeRebootsAnHourThenHeldWhileServingThenRebootedWhenTheHourIsOver) {
    zt::DatagramSink syslog(root_.path("dev/log"));
    ASSERT_TRUE(syslog.bound());
    for (int n = 1; n <= 3; ++n) {
        boot(n);
        ASSERT_TRUE(serving(7, 3, 544, su_values(3, 544, 2))) << "boot " << n << ": " << diag();
        ASSERT_TRUE(zt::eventually([&] { return root_.calls("reboot").size() == static_cast<size_t>(n); }, 30000))
            << "boot " << n << ": " << diag();
        EXPECT_EQ(out().find("Reboot held"), std::string::npos) << "boot " << n;
    }

    boot(4);
    ASSERT_TRUE(serving(7, 3, 544, su_values(3, 544, 2))) << diag();
    ASSERT_TRUE(wait_out("Reboot held: ", 30000)) << diag();
    EXPECT_EQ(count_of(out(), "Reboot held: "), 1);
    EXPECT_NE(out().find("ASU TP lose connection \nReboot held: 3 reboots in the last 60 minutes already;"),
              std::string::npos)
        << out();
    EXPECT_EQ(root_.calls("reboot").size(), 3u) << "held, not run";
    EXPECT_NE(log().find("Reboot held: "), std::string::npos) << log();

    // Said to the system log under the board's own name, each reason and the hold.
    ASSERT_TRUE(syslog.wait_for("Reboot held: ")) << diag();
    EXPECT_EQ(syslog.with("zrn_board[").size(), syslog.received().size());
    EXPECT_EQ(syslog.with("]: ASU TP lose connection").size(), 4u);
    for (const std::string& d : syslog.with("]: ASU TP lose connection")) EXPECT_EQ(d.rfind("<27>", 0), 0u) << d;
    ASSERT_EQ(syslog.with("]: Reboot held: ").size(), 1u);
    EXPECT_EQ(syslog.with("]: Reboot held: ").front().rfind("<28>", 0), 0u);

    EXPECT_EQ(flashes_between_long_darks([&] { return led(); }, 12000), 3) << "the hold's LED rhythm";
    // Held, the board still answers the SCADA master from its map.
    EXPECT_EQ(read_regs(7, 3, 544, 2), su_values(3, 544, 2)) << diag();
    EXPECT_EQ(root_.calls("reboot").size(), 3u) << "still held";

    ASSERT_TRUE(zt::eventually([&] { return root_.calls("reboot").size() == 4u; }, 40000)) << diag();
    const double fast_uptime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - booted_).count() * kRate;
    EXPECT_GE(fast_uptime, 3600 * 0.97) << "the reboot waited for the hour of this boot";
    EXPECT_NE(out().find("Command:  reboot\n", out().find("Reboot held: ")), std::string::npos) << out();
    EXPECT_TRUE(syslog.wait_for("Reboot after the hold"));
}

// The poller, not the board process, holds (its device line fails at once):
// the board process runs on, and leaves the LED to the hold's rhythm.
TEST_F(RebootHold, PollersHeldRebootOwnsTheLedWhileTheBoardProcessRunsOn) {
    zt::DatagramSink syslog(root_.path("dev/log"));
    ASSERT_TRUE(syslog.bound());
    zt::write_file(rebootrec::record_path(root_.app()),
                   rebootrec::format({{boot_id(9), 0}, {boot_id(9), 0}, {boot_id(9), 0}}));
    boot(9);
    fs::remove(root_.path("dev/ttyS2"));
    fs::create_symlink("/dev/null", root_.path("dev/ttyS2"));
    ASSERT_TRUE(wait_out("Reboot held: ", 30000)) << diag();
    EXPECT_NE(out().find("RS-485_1 initialization error rs485_error_type = 2\nReboot held: "), std::string::npos)
        << out();
    ASSERT_TRUE(syslog.wait_for("]: Reboot held: ")) << diag();
    const auto reason = syslog.with("]: RS-485_1 initialization error. rs485_error_type = 2");
    ASSERT_EQ(reason.size(), 1u);
    EXPECT_EQ(reason.front().find("zrn_board[" + std::to_string(board_->pid()) + "]"), std::string::npos)
        << "said by the poller, under the board's name: " << reason.front();
    EXPECT_EQ(flashes_between_long_darks([&] { return led(); }, 12000), 3) << "the hold's LED rhythm";
    EXPECT_TRUE(root_.calls("reboot").empty());
    EXPECT_EQ(board_->wait_exit(10), -1) << "the board process runs on";
}

// A poller the board process started again after the first one died, held in
// its turn: it waits out the hold as the first one would, and never does the
// board process's held work on its copy of the board (the SCADA line read and
// reopened in two processes at once).
TEST_F(RebootHold, PollerStartedAgainByTheBoardHoldsWithoutTouchingTheScadaLine) {
    zt::write_file(rebootrec::record_path(root_.app()),
                   rebootrec::format({{boot_id(9), 0}, {boot_id(9), 0}, {boot_id(9), 0}}));
    boot(9);
    ASSERT_TRUE(serving(7, 3, 544, su_values(3, 544, 2))) << diag();
    const pid_t first = poller();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(stop_on_device_line(first));
    fs::remove(root_.path("dev/ttyS2"));
    fs::create_symlink("/dev/null", root_.path("dev/ttyS2"));
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(wait_out("Modbus daemon ended, restarting")) << diag();
    ASSERT_TRUE(wait_out("Reboot held: ", 30000)) << diag();
    const pid_t held = poller();
    ASSERT_GT(held, 0) << diag();
    ASSERT_NE(held, first);

    // A new SCADA line under the line's name: the board process, finding its
    // line silent, opens it again; a process doing the board's work does too.
    zt::Pty next(root_.path("dev/ttyS1.next"));
    fs::rename(root_.path("dev/ttyS1.next"), root_.path("dev/ttyS1"));
    const auto has_next = [&](pid_t pid) {
        for (const OpenFile& f : open_files(pid))
            if (f.target == next.slave_name()) return true;
        return false;
    };
    ASSERT_TRUE(zt::eventually([&] { return has_next(board_->pid()); }, 10000)) << diag();
    // As long again as the board process took, and more: the held poller
    // never opens it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_FALSE(has_next(held)) << "the held poller reopened the SCADA line";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(poller(), held) << "the held poller still runs, alone";
    EXPECT_TRUE(root_.calls("reboot").empty());
}


}  // namespace
