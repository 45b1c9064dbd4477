// The supervisor's watch over the board's heartbeat and its start-up steps,
// run through the clock seam: 200-s cycles take microseconds. Field faults
// too: a clock set back, and a board process that no signal ends, through a
// process table of the test's own making.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "fake_process_table.h"
#include "monitor/process_list.h"
#include "monitor/startup.h"
#include "monitor/watch.h"
#include "process.h"
#include "scoped_root.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using zt::args;

// A root with the monitor FIFO open as the supervisor opens it, a board-side
// writer on it, and stand-ins for reboot and du; the supervisor's context over
// the test's process table.
class WatchBench {
public:
    // The FIFO is opened for reading before the writer: a non-blocking open for writing fails with
    // ENXIO while no reader has the FIFO open. Both results are kept for ready(), since a
    // constructor cannot use the ASSERT macros.
    WatchBench() : clock_(1700000000), table_(root_.path("proc-list")), monitor_(table_.monitor()) {
        root_.add_standin("reboot");
        // Answers in du's own form, a size, a tab and the path, taking the path from its second
        // argument.
        root_.add_standin("du", 0, "printf '1M\\t%s\\n' \"$2\"");
        ok_ = root_.bound() && mon::open_monitor_fifo(monitor_);
        writer_ = open(fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    // Closes both ends while the root still exists, since the members are destroyed only after
    // this body. A descriptor of -1 was never opened.
    ~WatchBench() {
        if (writer_ >= 0) close(writer_);
        if (monitor_.to_monitor_fifo >= 0) close(monitor_.to_monitor_fifo);
    }
    WatchBench(const WatchBench&) = delete;
    WatchBench& operator=(const WatchBench&) = delete;

    // To be asserted before anything else: without a writer each beat would fail, and the test
    // would be measuring the bench.
    bool ready() const { return ok_ && writer_ >= 0; }
    std::string fifo() const { return root_.path("tmp/to_monitor_fifo"); }
    std::string home() const { return root_.app(); }
    // An empty beat writes zero bytes and puts nothing in the pipe, which is how the scenarios
    // express a silent cycle. A failed ASSERT only leaves this function; the caller goes on.
    void beat(const Bytes& b) const { ASSERT_EQ(write(writer_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    int reboots() const { return static_cast<int>(root_.calls("reboot").size()); }
    int du_calls() const { return static_cast<int>(root_.calls("du").size()); }
    zt::FakeClock& clock() { return clock_; }
    const zt::ScopedRoot& root() const { return root_; }
    const zt::FakeProcessTable& table() const { return table_; }
    mon::Monitor& monitor() { return monitor_; }

private:
    // Members are built in the order declared here, whatever the initializer list says: the table
    // needs the root's path and the monitor needs the table. Keep the order when adding one.
    zt::ScopedRoot root_;
    zt::FakeClock clock_;
    zt::FakeProcessTable table_;
    mon::Monitor monitor_;
    bool ok_ = false;
    int writer_ = -1;
};

// The four vectors run in step, one entry per cycle, and the length of written sets how many
// cycles are run. Reboots are counted from the start, not per cycle.
struct Scenario {
    const char* what;
    std::vector<Bytes> written;     // before each cycle
    std::vector<uint16_t> heartbeat; // after each cycle
    std::vector<int> misses;        // after each cycle
    std::vector<int> reboots;       // reboot stand-in calls after each cycle
};

TEST(MonitorWatch, RebootsOnlyAfterThreeCyclesWithoutAChange) {
    std::vector<Bytes> changing;
    std::vector<uint16_t> changing_beats;
    for (uint16_t i = 1; i <= 12; ++i) {
        // The low byte goes from 7 to 84 in steps of 7, so no value equals the one before it, and
        // the first differs from the heartbeat of 0 that a new state holds.
        changing.push_back({static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i * 7)});
        changing_beats.push_back(static_cast<uint16_t>((i >> 8) << 8 | static_cast<uint8_t>(i * 7)));
    }
    // Silence counts from the first cycle: misses 1, 2, then the third reboots and leaves 0. With
    // a repeated 5 the first one is still a change from 0, so the reboot comes a cycle later, in
    // the fourth. In the last row the second write ends in 0x12 0x34 like the first and counts as
    // a miss, though 0x0007 went through the pipe before it.
    const Scenario cases[] = {
        {"changing every cycle", changing, changing_beats, std::vector<int>(12, 0), std::vector<int>(12, 0)},
        {"silent from the start",
         std::vector<Bytes>(7),
         std::vector<uint16_t>(7, 0),
         {1, 2, 0, 1, 2, 0, 1},
         {0, 0, 1, 1, 1, 2, 2}},
        {"the same value",
         {{0, 5}, {0, 5}, {0, 5}, {0, 5}, {0, 5}, {0, 6}},
         {5, 5, 5, 5, 5, 6},
         {0, 1, 2, 0, 1, 0},
         {0, 0, 0, 1, 1, 1}},
        {"queued beats count by their last two bytes",
         {{0, 1, 0, 2, 0x12, 0x34}, {0, 7, 0x12, 0x34}, {0x12, 0x34, 0, 7}, {}},
         {0x1234, 0x1234, 0x0007, 0x0007},
         {0, 1, 0, 1},
         {0, 0, 0, 0}},
    };
    for (const Scenario& s : cases) {
        WatchBench bench;
        ASSERT_TRUE(bench.ready()) << s.what;
        mon::WatchState state;
        std::vector<mon::WatchState> after;
        std::vector<int> reboots;
        std::vector<time_t> starts;
        // Called at the start of a cycle, so the state it gets is what the previous cycle left;
        // the first call has nothing to record. The start is pushed before the write, so size() -
        // 1 is the index of the cycle about to run.
        auto before_cycle = [&](const mon::WatchState& st) {
            if (!starts.empty()) {
                after.push_back(st);
                reboots.push_back(bench.reboots());
            }
            starts.push_back(plat::now());
            bench.beat(s.written[starts.size() - 1]);
        };
        testing::internal::CaptureStdout();
        mon::watch_loop(bench.monitor(), state, bench.home(), static_cast<long>(s.written.size()), before_cycle);
        const std::string out = testing::internal::GetCapturedStdout();
        // No further call follows the last cycle, so its result is taken here. After this both
        // vectors have one entry per cycle.
        after.push_back(state);
        reboots.push_back(bench.reboots());

        std::vector<uint16_t> beats;
        std::vector<int> misses;
        for (const auto& st : after) {
            beats.push_back(st.heartbeat);
            misses.push_back(st.misses);
        }
        for (size_t i = 0; i < after.size(); ++i) {
            // The line shows the misses that the cycle reached, the third one
            // included, before a reboot starts the count again.
            const bool rebooted = reboots[i] > (i > 0 ? reboots[i - 1] : 0);
            const std::string line = "Watch cycle " + std::to_string(i + 1) + ": heartbeat " +
                                     std::to_string(after[i].heartbeat) + ", misses " +
                                     std::to_string(rebooted ? mon::MISS_LIMIT : after[i].misses) + "\n";
            EXPECT_NE(out.find(line), std::string::npos) << s.what << ": " << line << out;
        }
        EXPECT_EQ(beats, s.heartbeat) << s.what;
        EXPECT_EQ(misses, s.misses) << s.what;
        EXPECT_EQ(reboots, s.reboots) << s.what;
        // The last entry of a running count is the total. The printed commands, the monitor's own
        // counter and the restart log must all agree with it.
        const int total = s.reboots.back();
        EXPECT_EQ(zt::count_of(out, "ZRN monitor command:  reboot\n"), total) << s.what;
        EXPECT_EQ(bench.monitor().iii, total) << s.what << ": the board's processes stopped before each reboot";
        EXPECT_EQ(zt::count_of(zt::read_file(bench.root().path("etc/ZRN/temp_f_1")), "Restart zrn_board "), total);
        // The period is measured from start to start, so a cycle that reboots must be no longer
        // than a quiet one.
        for (size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i] - starts[i - 1], 200) << s.what << " cycle " << i + 1;
    }
}

TEST(MonitorWatch, LogSpaceIsCheckedEveryFourthCycle) {
    WatchBench bench;
    ASSERT_TRUE(bench.ready());
    mon::WatchState state;
    std::vector<int> du_before;
    testing::internal::CaptureStdout();
    // The count is taken before each cycle, so a check shows one entry late: the 1 at the fifth
    // entry comes from cycle 4, and the 2 at the ninth from cycle 8.
    mon::watch_loop(bench.monitor(), state, bench.home(), 9, [&](const mon::WatchState&) { du_before.push_back(bench.du_calls()); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(du_before, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, 2}));
}

TEST(MonitorWatch, AFailedReadReopensTheFifo) {
    struct Broken {
        const char* what;
        // A plain function pointer, so the lambdas in the table can capture nothing; what they
        // need comes as the argument.
        int (*make)(const std::string& fifo);
    };
    const Broken cases[] = {
        {"never opened", [](const std::string&) { return -1; }},
        {"closed under it",
         [](const std::string&) {
             const int fd = open("/dev/null", O_RDONLY);
             close(fd);
             return fd;
         }},
        {"not readable", [](const std::string&) { return open("/dev/null", O_WRONLY); }},
    };
    for (const Broken& c : cases) {
        WatchBench bench;
        ASSERT_TRUE(bench.ready()) << c.what;
        // Queued while a reader is there; the writer keeps it in the pipe.
        bench.beat({0x01, 0x02});
        // A reference, so the checks below see the descriptor that watch_cycle puts there.
        int& to_monitor_fifo = bench.monitor().to_monitor_fifo;
        close(to_monitor_fifo);
        to_monitor_fifo = c.make(bench.fifo());
        const int broken = to_monitor_fifo;
        mon::WatchState state;
        // This cycle finds the broken descriptor and only reopens the FIFO. It has read no beat,
        // so it counts as a miss even though two bytes are waiting.
        mon::watch_cycle(bench.monitor(), state, bench.home());
        EXPECT_EQ(state.heartbeat, 0) << c.what;
        EXPECT_EQ(state.misses, 1) << c.what;
        // Equal inode numbers show that the new descriptor is the FIFO at that path, not just some
        // descriptor that works.
        struct stat opened {}, fifo {};
        ASSERT_EQ(fstat(to_monitor_fifo, &opened), 0) << c.what;
        ASSERT_EQ(stat(bench.fifo().c_str(), &fifo), 0);
        EXPECT_EQ(opened.st_ino, fifo.st_ino) << c.what;
        // Without O_NONBLOCK a read of the empty pipe would block while a writer has it open, and
        // a silent board would hold up the watch instead of being counted.
        EXPECT_EQ(fcntl(to_monitor_fifo, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY | O_NONBLOCK) << c.what;
        // The kernel hands out the lowest free number, so the reopen may get the old one back;
        // closing it then would close the new FIFO.
        if (broken >= 0 && broken != to_monitor_fifo) close(broken);
        mon::watch_cycle(bench.monitor(), state, bench.home());
        EXPECT_EQ(state.heartbeat, 0x0102) << c.what << ": what was queued is read after the reopen";
        EXPECT_EQ(state.misses, 0) << c.what;
    }
}

TEST(MonitorWatch, FifoIsMadeWhenMissingAndASquatterReplaced) {
    struct Case {
        const char* what;
        // Puts at the path what the supervisor is to find there, before the FIFO is opened.
        void (*plant)(const std::string& path);
        bool made;
    };
    // The directory holds another one, so neither unlink nor rmdir can clear it away, and it is
    // the one case that must fail. In the row open to all the chmod is needed because the umask
    // trims the mode given to mkfifo.
    const Case cases[] = {
        {"missing", [](const std::string&) {}, true},
        {"a FIFO already", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, true},
        {"a regular file", [](const std::string& p) { zt::write_file(p, "x"); }, true},
        {"a link", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, true},
        {"a directory", [](const std::string& p) { fs::create_directories(p + "/d"); }, false},
        // Anyone who could write the heartbeat could keep a hung board alive.
        {"a FIFO open to all", [](const std::string& p) { mkfifo(p.c_str(), 0666), chmod(p.c_str(), 0666); }, true},
        {"another user's FIFO",
         [](const std::string& p) {
             // Giving a file away needs privilege. Without it the case is reported as a failure,
             // since the FIFO would still belong to the test's own user.
             mkfifo(p.c_str(), 0600);
             if (chown(p.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
         },
         true},
    };
    for (const Case& c : cases) {
        zt::ScopedRoot root;
        ASSERT_TRUE(root.bound());
        const std::string p = root.path("tmp/to_monitor_fifo");
        c.plant(p);
        mon::Monitor monitor;
        EXPECT_EQ(mon::open_monitor_fifo(monitor), c.made) << c.what;
        if (c.made) {
            struct stat st {};
            // lstat does not follow links, so a link left in place would show as a link and not as
            // whatever it points to.
            ASSERT_EQ(lstat(p.c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.what;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
            EXPECT_EQ(st.st_uid, geteuid()) << c.what;
            EXPECT_GE(monitor.to_monitor_fifo, 0) << c.what;
        }
        if (monitor.to_monitor_fifo >= 0) close(monitor.to_monitor_fifo);
    }
}

TEST(MonitorWatch, ClockSetBackDoesNotSuspendTheWatch) {
    // The board sets the system clock from the SU's; an SU clock a day behind
    // the board's sets it back by a day in the middle of a watch cycle.
    for (const long back : {60L, 3600L, 86400L}) {
        WatchBench w;
        ASSERT_TRUE(w.ready());
        std::vector<long long> cycle_starts_us;
        mon::WatchState state;
        testing::internal::CaptureStdout();
        mon::watch_loop(w.monitor(), state, w.root().app(), 4, [&](const mon::WatchState& s) {
            // Measured in time slept, because the wall clock is the very thing being set back here
            // and differences of it would mean nothing.
            cycle_starts_us.push_back(w.clock().slept_us());
            if (s.cycle == 1) w.clock().advance(-back);
        });
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(cycle_starts_us.size(), 4u);
        // Allows the 200-s period plus one second of slack. A wait for a fixed wall-clock time
        // would run longer by the whole step: 86400 s more for the clock a day behind.
        for (size_t i = 1; i < cycle_starts_us.size(); ++i)
            EXPECT_LE(cycle_starts_us[i] - cycle_starts_us[i - 1], (mon::WATCH_PERIOD_S + 1) * 1000000LL)
                << "clock set back by " << back << " s: cycle " << i + 1 << " came late";
    }
}

TEST(MonitorWatch, StalledBoardThatNoSignalEndsStillRebootsTheBoard) {
    // A board process stuck in the kernel (a dead USB or serial device) takes
    // no signal at all; the stalled heartbeat must still end in a reboot, and
    // within minutes, not after the stuck process has somehow gone.
    constexpr int kFence = 600;  // ten minutes of tries at one a second
    WatchBench w;
    ASSERT_TRUE(w.ready());
    const std::string app = w.root().app();
    zt::FakeProcess stuck{400, args({app + "zrn_board_1.0.12"}), w.root().dir(), app + "zrn_board_1.0.12"};
    stuck.state = 'D';
    // High enough that the process outlasts any reasonable try, yet finite: a supervisor that
    // waited for its end would still return after 600 signals, and the test would fail instead of
    // hanging.
    stuck.signals_to_end = kFence;
    w.table().add(stuck);

    mon::WatchState state;
    testing::internal::CaptureStdout();
    // Nothing is written to the FIFO, so each cycle is a miss and the last of them reaches the
    // limit: exactly one reboot is due.
    mon::watch_loop(w.monitor(), state, app, mon::MISS_LIMIT);
    const std::string out = testing::internal::GetCapturedStdout();

    // The message shows only the start of the output, which could hold hundreds of kill lines.
    EXPECT_EQ(w.root().calls("reboot").size(), 1u) << out.substr(0, 400);
    EXPECT_LT(zt::FakeProcessTable::signalled().size(), static_cast<size_t>(kFence))
        << "the supervisor waited on the stuck process instead of rebooting";
}

TEST(MonitorStart, WaitLooksTenTimesOnceASecond) {
    zt::ScopedRoot root;
    ASSERT_TRUE(root.bound());
    {
        zt::FakeClock clock(1700000000);
        zt::FakeProcessTable table(root.path("proc-list"));
        mon::Monitor monitor = table.monitor();
        EXPECT_FALSE(mon::start_wait(monitor));
        // Ten looks have nine pauses between them; a tenth second would mean a needless sleep
        // after the last look.
        EXPECT_EQ(plat::now() - 1700000000, 9) << "the first look at once, nine more a second apart";
    }
    {
        zt::FakeClock clock(1700000000);
        zt::FakeProcessTable table(root.path("proc-list"));
        std::string argv0 = root.app() + "zrn_board_1.0.12";
        // The kernel ends each argument in a command line with a NUL. It is added as a char,
        // because the literal "\0" would count as an empty string and add nothing.
        table.add({77, argv0 + '\0', root.dir(), argv0});
        mon::Monitor monitor = table.monitor();
        EXPECT_TRUE(mon::start_wait(monitor));
        EXPECT_EQ(plat::now(), 1700000000) << "a running board is taken at the first look";
    }
}

// A clock set forward by decades while waiting (the board follows an SU whose
// clock reads 2099) ends the wait: the step is counted, not cut to 32 bits
// and taken for a step back.
struct JumpingClock {
    static time_t now() { return at; }
    // The length asked for is ignored. The step of 2300000000 s, about 73 years, is above
    // 2147483647, the largest signed 32-bit value; cut to 32 bits it would read as -1994967296, a
    // step back.
    static void sleep(long) { at += 2300000000LL; }
    // Static because the clock is handed over as plain function pointers, which carry no object.
    // It keeps its value between uses, so a test sets it first.
    static inline time_t at = 0;
};

TEST(MonitorStart, WaitEndsWhenTheClockJumpsDecadesForward) {
    zt::FakeClock restored_after(1700000000);
    JumpingClock::at = 1700000000;
    plat::set_clock(plat::Clock{&JumpingClock::now, &JumpingClock::sleep});
    mon::Monitor monitor;
    // A wait of 60 s counted from the clock's present time. The exact sum checked below proves a
    // single sleep, as a second one would add another 2300000000.
    mon::wait_period(monitor, JumpingClock::at, 60);
    EXPECT_EQ(static_cast<long long>(JumpingClock::at), 1700000000LL + 2300000000LL) << "one step of the clock, then done";
}

TEST(MonitorStart, ProgramStartsDetachedUnderItsExactName) {
    zt::ScopedRoot root;
    ASSERT_TRUE(root.bound());
    zt::FakeClock clock(1700000000);
    const std::string home = root.app();
    const std::string report = root.path("started");
    // Quotes, a command substitution, backticks and a pipe: if a shell ever read one of these
    // names as code, it would create a file called pwned.
    const char* const names[] = {"zrn_board_1.0.13 ';\"$(touch pwned)", "zrn_board_1.0.14`touch pwned`|x"};
    for (const char* name : names) {
        // Otherwise the report of the first program would satisfy the wait for the second.
        fs::remove(report);
        // The program reports its own path, its ZRN_ROOT and where its three standard descriptors
        // lead. It writes to a .tmp file and renames it, so the report appears whole and the
        // waiting test cannot read half of it.
        zt::write_file(home + name,
                       "#!/bin/sh\n"
                       "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                       "printf '%s\\n' \"$0\" \"$ZRN_ROOT\" \"$fds\" > '" +
                           report + ".tmp'\nmv '" + report + ".tmp' '" + report + "'\n");
        fs::permissions(home + name, fs::perms::owner_all);
        mon::FileName program{};
        ASSERT_TRUE(mon::store_name(program, name));
        testing::internal::CaptureStdout();
        mon::start_program(home, program);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Command:  nohup " + home + name + " > /dev/null 2>&1 &\n");
        // The program runs on its own after start_program has returned, so its report has to be
        // waited for.
        ASSERT_TRUE(zt::eventually([&] { return zt::exists(report); })) << name;
        EXPECT_EQ(zt::read_file(report), home + name + "\n" + root.dir() + "\n/dev/null\n/dev/null\n/dev/null\n");
        // A relative touch lands in the current directory of whichever process ran it, so the
        // program's directory, the root and the test's own directory are all searched.
        for (const std::string& d : {home, root.dir() + "/", fs::current_path().string() + "/"})
            EXPECT_FALSE(zt::exists(d + "pwned")) << d;
    }
    // Three seconds of fake time for each program started, and two were started.
    EXPECT_EQ(clock.slept_us(), 2 * 3'000'000LL);
}

}  // namespace
