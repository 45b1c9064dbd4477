// The supervisor's watch and log-space check against field faults: a clock set
// back, a board process that no signal ends, an entry among the logs that
// cannot be deleted. All through the clock seam and a process table of the
// test's own making.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "fake_process_table.h"
#include "monitor/log_space.h"
#include "monitor/process_list.h"
#include "monitor/watch.h"
#include "scoped_root.h"

namespace fs = std::filesystem;

namespace {

constexpr time_t kStart = 1700000000;

// A root with the monitor FIFO open as the supervisor opens it, and stand-ins
// for reboot and du.
class Watched {
public:
    Watched() : clock_(kStart), table_(root_.path("proc-list")) {
        root_.add_standin("reboot");
        root_.add_standin("du", 0, "printf '1M\\t%s\\n' \"$2\"");
        mon::iii = 0;
        mon::to_monitor_fifo = -1;
        ok_ = root_.bound() && mon::open_monitor_fifo();
    }
    ~Watched() {
        if (mon::to_monitor_fifo >= 0) close(mon::to_monitor_fifo);
        mon::to_monitor_fifo = -1;
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    bool ready() const { return ok_; }
    zt::FakeClock& clock() { return clock_; }
    const zt::ScopedRoot& root() const { return root_; }
    const zt::FakeProcessTable& table() const { return table_; }

private:
    zt::ScopedRoot root_;
    zt::FakeClock clock_;
    zt::FakeProcessTable table_;
    bool ok_ = false;
};

std::string args(std::initializer_list<std::string> words) {
    std::string s;
    for (const auto& w : words) s += w + '\0';
    return s;
}

TEST(MonitorAttack, ClockSetBackDoesNotSuspendTheWatch) {
    // The board sets the system clock from the SU's; an SU clock a day behind
    // the board's sets it back by a day in the middle of a watch cycle.
    for (const long back : {60L, 3600L, 86400L}) {
        Watched w;
        ASSERT_TRUE(w.ready());
        std::vector<long long> cycle_starts_us;
        mon::WatchState state;
        testing::internal::CaptureStdout();
        mon::watch_loop(state, w.root().app(), 4, [&](const mon::WatchState& s) {
            cycle_starts_us.push_back(w.clock().slept_us());
            if (s.cycle == 1) w.clock().advance(-back);
        });
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(cycle_starts_us.size(), 4u);
        for (size_t i = 1; i < cycle_starts_us.size(); ++i)
            EXPECT_LE(cycle_starts_us[i] - cycle_starts_us[i - 1], (mon::WATCH_PERIOD_S + 1) * 1000000LL)
                << "clock set back by " << back << " s: cycle " << i + 1 << " came late";
    }
}

TEST(MonitorAttack, StalledBoardThatNoSignalEndsStillRebootsTheBoard) {
    // A board process stuck in the kernel (a dead USB or serial device) takes
    // no signal at all; the stalled heartbeat must still end in a reboot, and
    // within minutes, not after the stuck process has somehow gone.
    constexpr int kFence = 600;  // ten minutes of tries at one a second
    Watched w;
    ASSERT_TRUE(w.ready());
    const std::string app = w.root().app();
    zt::FakeProcess stuck{400, args({app + "zrn_board_1.0.12"}), w.root().dir(), app + "zrn_board_1.0.12"};
    stuck.state = 'D';
    stuck.signals_to_end = kFence;
    w.table().add(stuck);

    mon::WatchState state;
    testing::internal::CaptureStdout();
    mon::watch_loop(state, app, mon::MISS_LIMIT);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(w.root().calls("reboot").size(), 1u) << out.substr(0, 400);
    EXPECT_LT(zt::FakeProcessTable::signalled().size(), static_cast<size_t>(kFence))
        << "the supervisor waited on the stuck process instead of rebooting";
}

TEST(MonitorAttack, EntryThatCannotBeDeletedDoesNotStopTheTrim) {
    // An entry named like the oldest log that unlink refuses (a directory here)
    // must not be chosen forty times over while real logs fill the flash.
    zt::ScopedRoot root;
    ASSERT_TRUE(root.bound());
    zt::FakeClock clock(kStart);
    const std::string logs = root.app() + "SYS_LOGS/";
    fs::create_directories(logs + "cs1301.gz");
    for (const char* n : {"cs1302.gz", "cs1303.gz", "cs1304.gz"}) zt::write_file(logs + n, "log\n");
    // 19 MB of other logs plus one per compressed file still there.
    root.add_standin("du", 0,
                     "n=$(find \"$2\" -maxdepth 1 -type f -name '*.gz' | wc "
                     "-l)\nprintf '%dM\\t%s\\n' $((19 + n)) "
                     "\"$2\"");

    testing::internal::CaptureStdout();
    mon::log_space_check(root.app());
    const std::string out = testing::internal::GetCapturedStdout();

    for (const char* n : {"cs1302.gz", "cs1303.gz", "cs1304.gz"})
        EXPECT_FALSE(fs::exists(logs + n)) << n << " was never trimmed";
    EXPECT_TRUE(fs::is_directory(logs + "cs1301.gz"));
    EXPECT_LT(root.calls("du").size(), 10u) << "the check kept retrying what it cannot delete";
}

}  // namespace
