/*
 * Runs server_job, one pass of the board's upkeep, in a world the tests control: a fake clock, a
 * pseudo-terminal as the SCADA line, a pipe as the monitor FIFO and fakes for the system calls. A
 * test sets the SU's words in DataRegs, makes a pass, moves the clock and makes another, then
 * looks at board_, the call counters, the pipe or the printed text. The line has to be open before
 * the once-a-minute work starts, so most tests begin with su_found(). Passes expected to reboot
 * run in a child process. DataRegs, LogFd and home are global, so SetUp prepares them anew.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jobs/board/board_process.h"
#include "base/event_log.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "calendar.h"
#include "child_run.h"
#include "fake_clock.h"
#include "jobs/board/channel_reader.h"
#include "jobs/board/dispatcher.h"
#include "jobs/board/housekeeping.h"
#include "jobs/board/scada_link.h"
#include "jobs/board/write_queue.h"
#include "pty.h"
#include "rtu/reception.h"
#include "unit_root.h"

namespace fs = std::filesystem;

namespace {

constexpr time_t kStart = 1710505800;  // Fri Mar 15 12:30:00 2024 UTC

// What the pass asked of the outside world.
struct Calls {
    unsigned long freeram = 512UL * 1024 * 1024;
    unsigned mem_unit = 1;
    int sysinfo = 0, open_log = 0, compress_log = 0, set_clock = 0;
    bool log_fails = false;
    std::string compress_home;
    std::string log_path;
};
// The fakes are plain functions and reach the running fixture through this pointer. It is set only
// between SetUp and TearDown, and they must not be called outside that time.
Calls* g_calls = nullptr;

int fake_sysinfo(struct sysinfo* i) {
    ++g_calls->sysinfo;
    *i = {};
    // The amount of free memory is the product of these two fields, so a test can reach the same
    // size with a unit of 1 or of 4096.
    i->freeram = g_calls->freeram;
    i->mem_unit = g_calls->mem_unit;
    return 0;
}
FILE* fake_open_log(bool, pid_t&) {
    ++g_calls->open_log;
    // Mode "a+" creates the file if needed and keeps what it holds. The process id is left alone,
    // so the fakes never make it look as if a compression were running.
    return g_calls->log_fails ? nullptr : fopen(g_calls->log_path.c_str(), "a+");
}
FILE* fake_compress_log(const std::string& h, pid_t&) {
    ++g_calls->compress_log;
    g_calls->compress_home = h;
    return g_calls->log_fails ? nullptr : fopen(g_calls->log_path.c_str(), "a+");
}
// Counts the request but moves no clock, so a difference between the clocks stays until the test
// removes it.
void fake_set_clock() { ++g_calls->set_clock; }

// Puts the SU clock words to the time t (UTC).
void set_su_clock(time_t t) {
    tm u{};
    gmtime_r(&t, &u);
    DataRegs[DW_SU_YEAR] = static_cast<uint16_t>(u.tm_year % 100);
    // gmtime_r counts months from 0, hence the 1. For kStart the four words are 24, 0x030F, 12 and
    // 0x1E00.
    DataRegs[DW_SU_MONTH_DAY] = static_cast<uint16_t>((u.tm_mon + 1) << 8 | u.tm_mday);
    DataRegs[DW_SU_HOUR] = static_cast<uint16_t>(u.tm_hour);
    DataRegs[DW_SU_MIN_SEC] = static_cast<uint16_t>(u.tm_min << 8 | u.tm_sec);
}

using zt::utc;

class Housekeeping : public ::testing::Test {
protected:
    void SetUp() override {
        // The SU words are filled in UTC, so local time has to be UTC as well for the two clocks
        // to agree.
        setenv("TZ", "UTC", 1);
        tzset();
        root_ = &zt::unit_root();
        clock_ = std::make_unique<zt::FakeClock>(kStart);
        init_regs();
        data_rate_set();
        if (board_.serial_port_slave >= 0) close(board_.serial_port_slave);
        work_mode = 0;
        home = root_->app();
        calls_.log_path = root_->path("hk.log");
        // The log is opened for appending, and text from an earlier test would still be in it.
        unlink(calls_.log_path.c_str());
        g_calls = &calls_;
        // Filled by position: free memory, opening the log, compressing it, setting the clock.
        board_.seams.housekeeping_calls = HousekeepingCalls{fake_sysinfo, fake_open_log, fake_compress_log, fake_set_clock};
        LogFd = fopen(calls_.log_path.c_str(), "a+");
        // Non-blocking, so that heartbeats() returns an empty list when nothing was written
        // instead of hanging.
        ASSERT_EQ(pipe2(monitor_, O_NONBLOCK), 0);
        board_.to_monitor_fifo = monitor_[1];
        scada_ = std::make_unique<zt::Pty>(root_->path("dev/ttyS1"));
    }
    void TearDown() override {
        if (board_.serial_port_slave >= 0) close(board_.serial_port_slave);
        if (LogFd != nullptr) fclose(LogFd);
        LogFd = nullptr;
        close(monitor_[0]);
        // Tests may have set this descriptor to -1 or had it replaced by a FIFO, so the current
        // value is closed and not monitor_[1].
        if (board_.to_monitor_fifo >= 0) close(board_.to_monitor_fifo);
        scada_.reset();
        unlink(root_->path("dev/ttyS1").c_str());
        g_calls = nullptr;
        home.clear();
    }

    // The SU's identification block has arrived and says speed `speed`.
    void su_found(uint16_t speed = 4) {
        // Bit 0 set means the identification block is still missing. Only that bit is cleared and
        // the other status bits stay as they are.
        DataRegs[DW_STATUS] &= static_cast<uint16_t>(~1u);
        DataRegs[DW_CONNECTION] = 1;
        DataRegs[DW_SCADA_SPEED] = speed;
        // Makes the SU clock equal to the start time. A test that wants the clocks apart must call
        // set_su_clock after su_found(), not before.
        set_su_clock(kStart);
    }
    // One pass with standard output captured.
    int pass(std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        const int r = server_job(board_);
        const std::string text = testing::internal::GetCapturedStdout();
        if (out != nullptr) *out = text;
        return r;
    }
    // Heartbeats written since the last call, each as its 16-bit value.
    std::vector<int> heartbeats() {
        std::vector<int> beats;
        uint8_t b[256];
        const ssize_t n = read(monitor_[0], b, sizeof b);
        // Takes whole pairs only, high byte first. When the pipe is empty n is -1 and the loop
        // does not run.
        for (ssize_t k = 0; k + 1 < n; k += 2) beats.push_back(b[k] << 8 | b[k + 1]);
        return beats;
    }
    speed_t scada_speed() const {
        termios tio{};
        // Terminal settings belong to the terminal and not to a descriptor, so the speed set
        // through the board's own descriptor shows up here.
        tcgetattr(scada_->held_slave(), &tio);
        return cfgetospeed(&tio);
    }

    zt::SimRoot* root_ = nullptr;
    std::unique_ptr<zt::FakeClock> clock_;
    std::unique_ptr<zt::Pty> scada_;
    Calls calls_;
    int monitor_[2] = {-1, -1};
    BoardProcess board_;
};

TEST_F(Housekeeping, ScadaLineOpensOnlyOnceTheIdentificationBlockIsThere) {
    struct Case {
        const char* name;
        bool id_block, found;
        int setup;
        uint16_t speed, old_rate;
        bool opens;
    };
    // With the block present there are two reasons to open: an SU found while setup is not
    // complete, or a speed word that differs from the remembered one. The second row keeps both
    // speeds at 0xFFFF so that only the first reason can apply, and the last one has no SU found
    // so that only the second can.
    const Case cases[] = {
        {"no identification block", false, true, 0, 4, 0xFFFF, false},
        {"block, SU found, first time", true, true, 0, 0xFFFF, 0xFFFF, true},
        {"block, SU not found, speed unchanged", true, false, 0, 0xFFFF, 0xFFFF, false},
        {"open already, speed unchanged", true, true, 1, 4, 4, false},
        {"speed changed", true, false, 1, 6, 4, true},
    };
    for (const Case& c : cases) {
        if (board_.serial_port_slave >= 0) close(board_.serial_port_slave);
        // Starting from -1, a descriptor of 0 or more after the pass can only come from that pass.
        board_.serial_port_slave = -1;
        board_.setup_complete = c.setup;
        DataRegs[DW_STATUS] = c.id_block ? 0 : 1;
        DataRegs[DW_CONNECTION] = c.found ? 1 : 0;
        DataRegs[DW_SCADA_SPEED] = c.speed;
        board_.old_asu_data_rate = c.old_rate;
        pass();
        EXPECT_EQ(board_.serial_port_slave >= 0, c.opens) << c.name;
        if (c.opens) {
            EXPECT_EQ(board_.setup_complete, 1) << c.name;
            EXPECT_EQ(board_.old_asu_data_rate, c.speed) << c.name;
        }
    }
}

TEST_F(Housekeeping, ScadaLineFollowsTheSpeedWord) {
    su_found(3);
    pass();
    EXPECT_EQ(scada_speed(), static_cast<speed_t>(B9600));
    // The line is already open here, and the changed word alone makes the next pass set it up
    // again.
    DataRegs[DW_SCADA_SPEED] = 6;
    pass();
    EXPECT_EQ(scada_speed(), static_cast<speed_t>(B115200));
    DataRegs[DW_SCADA_SPEED] = 0xFFFF;
    pass();
    EXPECT_EQ(scada_speed(), static_cast<speed_t>(B19200)) << "an unknown index: the SCADA line's default";
}

TEST_F(Housekeeping, NoHeartbeatBeforeTheLineIsOpen) {
    DataRegs[DW_CONNECTION] = 1;  // found, but its block has not come
    // Each round moves past a full minute, so it is the closed line and not the time that holds
    // the minute step back. The untouched memory counter at the end shows the same.
    for (int k = 0; k < 3; ++k) {
        pass();
        clock_->advance(61);
    }
    EXPECT_EQ(board_.setup_complete, 0);
    EXPECT_TRUE(heartbeats().empty());
    EXPECT_EQ(calls_.sysinfo, 0);
}

TEST_F(Housekeeping, AScadaLineThatWillNotOpenReboots) {
    scada_.reset();
    unlink(root_->path("dev/ttyS1").c_str());
    su_found();
    // In a child, the reboot path ends that process and not the test run.
    const zt::ChildRun r = zt::run_in_child(root_->dir(), [this] { server_job(board_); });
    EXPECT_TRUE(r.rebooted);
    EXPECT_NE(r.out.find("RS-485_2 initialization error\nCommand:  reboot\n"), std::string::npos) << r.out;
}

TEST_F(Housekeeping, HeartbeatOncePerMinuteHighByteFirst) {
    su_found();
    // Two different bytes, so that a swapped order would be noticed.
    board_.activity_counter = 0x1234;
    board_.modbus_master_absent_connection_counter_max = 7;
    std::string out;
    pass(&out);
    EXPECT_EQ(heartbeats(), std::vector<int>{0x1234}) << "the first pass after opening runs the minute step";
    EXPECT_NE(out.find("modbus_master_absent_connection_counter_max = 7\n"), std::string::npos);
    // Waits add up until 60 s are reached: 30 + 29 gives 59 and no beat, one more second gives the
    // beat. After a further 59 s without one, going back 70 s puts the clock 11 s before the last
    // beat, and this also counts as due. Otherwise a clock set back would silence the heartbeat
    // until time had caught up.
    const struct {
        long advance;
        bool beat;
    } steps[] = {{30, false}, {29, false}, {1, true}, {59, false}, {-70, true}, {0, false}, {60, true}};
    for (const auto& s : steps) {
        clock_->advance(s.advance);
        ++board_.activity_counter;
        pass();
        EXPECT_EQ(heartbeats().size(), s.beat ? 1u : 0u) << "after " << s.advance << " s";
    }
}

TEST_F(Housekeeping, HeartbeatWithoutAReaderReopensTheMonitorFifo) {
    const std::string fifo = root_->path("tmp/to_monitor_fifo");
    // mkfifo fails if the name is already taken.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0777), 0);
    close(board_.to_monitor_fifo);
    board_.to_monitor_fifo = -1;
    su_found();
    // A non-blocking open for writing fails on a FIFO nobody reads, so the descriptor stays -1 and
    // the next minute has to try again.
    pass();
    EXPECT_EQ(board_.to_monitor_fifo, -1) << "no supervisor reading yet";

    // Opening the reading end without blocking succeeds even though there is no writer yet.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    clock_->advance(60);
    pass();  // fails once more, then reopens
    ASSERT_GE(board_.to_monitor_fifo, 0);
    board_.activity_counter = 0x0102;
    clock_->advance(60);
    pass();
    uint8_t b[8];
    // Exactly one beat arrives: the one from the minute of the reopening was lost, not stored for
    // later.
    EXPECT_EQ(read(reader, b, sizeof b), 2);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[1], 0x02);
    close(reader);
    unlink(fifo.c_str());
}

TEST_F(Housekeeping, ClockFollowsTheSuBeyond120Seconds) {
    struct Case {
        const char* name;
        time_t board, su;
        int time_type;
        bool set;
    };
    // The limit is strict and works both ways: a difference of 120 s is left alone and 121 s is
    // corrected. The two calendar rows are really only 40 s and 31 s apart, but the measure used
    // for comparing treats all months as equally long, so it sees far more than 120 s there.
    const Case cases[] = {
        {"120 s behind", kStart, kStart + 120, 0, false},
        {"121 s behind", kStart, kStart + 121, 0, true},
        {"121 s ahead", kStart + 121, kStart, 0, true},
        {"3 min behind", kStart, kStart + 180, 0, true},
        {"3 min behind, own clock source", kStart, kStart + 180, 1, false},
        {"30 April vs 1 May", utc(2024, 4, 30, 23, 59, 30), utc(2024, 5, 1, 0, 0, 10), 0, true},
        {"year change", utc(2024, 12, 31, 23, 59, 59), utc(2025, 1, 1, 0, 0, 30), 0, true},
    };
    for (const Case& c : cases) {
        board_.set_time_flag = 0;
        // Lifts the wait that an attempt in the row before would impose on this one.
        board_.last_clock_attempt = 0;
        calls_.set_clock = 0;
        board_.time_type = c.time_type;
        su_found();
        clock_->set(c.board);
        set_su_clock(c.su);
        // The work is split over two passes: this one compares the clocks and raises the flag, the
        // next one sets the clock and lowers it.
        pass();
        EXPECT_EQ(board_.set_time_flag, c.set ? 1 : 0) << c.name;
        EXPECT_EQ(calls_.set_clock, 0) << c.name << ": set on the next pass";
        pass();
        EXPECT_EQ(calls_.set_clock, c.set ? 1 : 0) << c.name;
        // The fake left the clocks apart, yet the flag is not raised again at once, because the
        // wait after an attempt has begun.
        EXPECT_EQ(board_.set_time_flag, 0) << c.name;
    }
}

TEST_F(Housekeeping, DateIsAskedWithAWaitThatDoublesWhileTheClockDoesNotFollow) {
    su_found();
    set_su_clock(kStart + 3600);  // the fake "date" never moves the clock
    std::vector<long> asked;
    // Each attempt comes one pass after its wait has run out, since the flag is raised first. The
    // difference is seen at second 0 and date asked at 1; the 60 s end at 61 and the second
    // request follows at 62, then 62 + 120 + 1 = 183.
    for (long s = 0; s < 1200; ++s) {
        const int before = calls_.set_clock;
        pass();
        if (calls_.set_clock != before) asked.push_back(static_cast<long>(plat::now() - kStart));
        clock_->advance(1);
    }
    // At once, then 60, 120, 240, 480 s after the attempt before.
    EXPECT_EQ(asked, (std::vector<long>{1, 62, 183, 424, 905})) << "attempts at these seconds";

    // Once the clocks agree the wait starts over.
    set_su_clock(plat::now());
    pass();
    set_su_clock(plat::now() + 3600);
    // Counted from here, because the long loop has already made five requests.
    const int before = calls_.set_clock;
    pass();
    pass();
    EXPECT_EQ(calls_.set_clock, before + 1);

    // An SU clock that is no time is never followed.
    board_.last_clock_attempt = 0;
    // Month 0 and day 0. The wait was cleared just before, so only the check of the words can hold
    // the request back.
    DataRegs[DW_SU_MONTH_DAY] = 0x0000;
    for (int k = 0; k < 5; ++k) pass();
    EXPECT_EQ(board_.set_time_flag, 0);
    EXPECT_EQ(calls_.set_clock, before + 1);
}

TEST_F(Housekeeping, ClockMeasureCountsEveryMonthAs31Days) {
    set_su_clock(utc(2024, 5, 1, 0, 0, 10));
    // April 30 counts as day 4 * 31 + 30 = 154 and May 1 as day 5 * 31 + 1 = 156. The day that
    // April lacks adds 86400 s to the true 40 s.
    EXPECT_EQ(su_clock_measure() - board_clock_measure(utc(2024, 4, 30, 23, 59, 30)), 86440);
    // A year counts as 365 days, 31536000 s, and a month as 31 days, 2678400 s.
    EXPECT_EQ(clock_measure(24, 5, 1, 0, 0, 10), 24 * 31536000LL + 5 * 2678400LL + 86400 + 10);
    EXPECT_EQ(clock_measure(124, 1, 1, 0, 0, 0), clock_measure(24, 1, 1, 0, 0, 0)) << "year within the century";
}

// The board's clock goes into the 16-bit SU clock words' measure through the
// broken-down date: around a 32-bit clock's end and the century's, both
// clocks at the same instant still measure the same.
TEST_F(Housekeeping, ClockMeasureAgreesPast2038) {
    // The first instant is the last second a signed 32-bit time can hold, and the second is one
    // past it. The last two lie on either side of the turn from year word 99 to 0.
    const time_t instants[] = {
        utc(2038, 1, 19, 3, 14, 7), utc(2038, 1, 19, 3, 14, 8), utc(2040, 2, 29, 12, 0, 0),
        utc(2099, 12, 31, 23, 59, 59), utc(2100, 1, 1, 0, 0, 0),
    };
    ASSERT_EQ(instants[1] - instants[0], 1) << "time_t is narrower than 64 bits";
    for (const time_t t : instants) {
        set_su_clock(t);
        EXPECT_EQ(su_clock_measure(), board_clock_measure(t)) << static_cast<long long>(t);
    }
    // The measure drops when the year word wraps to 0, so a later time is expected to measure more
    // only within one century, as with these two.
    EXPECT_GT(board_clock_measure(utc(2040, 2, 29, 12, 0, 0)), board_clock_measure(utc(2038, 1, 19, 3, 14, 8)));
}

TEST_F(Housekeeping, ClockSetAfterAnInvalidStartReopensTheLog) {
    su_found();
    board_.incorrect_time_flag = 1;
    pass();  // line open, first minute step done
    calls_.open_log = 0;
    // The open stream keeps its unlinked file, while the reopened log starts empty under the old
    // name. This is why the start line can be looked for at position 0.
    unlink(calls_.log_path.c_str());
    // Raised by hand, so this pass sets the clock without a comparison having asked for it.
    board_.set_time_flag = 1;
    const long long slept = clock_->slept_us();
    std::string out;
    EXPECT_EQ(pass(&out), 0);
    EXPECT_EQ(calls_.set_clock, 1);
    EXPECT_EQ(calls_.open_log, 1);
    EXPECT_EQ(board_.incorrect_time_flag, 0);
    EXPECT_EQ(clock_->slept_us() - slept, 3001000) << "1 ms, then 3 s before the log is reopened";
    // The lines may still be in the stream's buffer, and reading the file by its path would miss
    // them.
    fflush(LogFd);
    const std::string log = zt::read_file(calls_.log_path);
    const std::string start = std::string("ZRN-01 log started ") + time_text(plat::now()) + "\n";
    EXPECT_EQ(log.find(start), 0u) << log;
    EXPECT_NE(log.find("* ZRN-01 is running...                              *\n"), std::string::npos);
    EXPECT_NE(out.find("* ZRN-01 is running..."), std::string::npos);

    // Without a log the pass ends there and the minute step waits.
    calls_.log_fails = true;
    board_.incorrect_time_flag = 1;
    board_.set_time_flag = 1;
    // Zero makes the minute step due at any present time, so finding it still zero shows that the
    // pass ended earlier.
    board_.OldMainServerTimeMin = 0;
    testing::internal::CaptureStderr();
    // The return value and the text on standard error are both checked, as this message differs
    // from the one the minute step prints when it cannot open the log.
    EXPECT_EQ(pass(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Error opening file: ", 0), 0u);
    EXPECT_EQ(LogFd, nullptr);
    EXPECT_EQ(board_.OldMainServerTimeMin, 0) << "minute step not reached";
}

TEST_F(Housekeeping, LogIsReopenedBelowTheLimitAndCompressedAtIt) {
    struct Case {
        const char* name;
        long size;
        int incorrect_time;
        bool no_log;
        int reopened, compressed;
    };
    // From 5,120,000 bytes on the log is compressed, below that it is reopened. An invalid clock
    // holds back only the reopening, not the compression. A missing log counts as 0 bytes and is
    // therefore opened.
    const Case cases[] = {
        {"5,119,999 bytes", 5119999, 0, false, 1, 0},
        {"5,120,000 bytes", 5120000, 0, false, 0, 1},
        {"clock still invalid", 100, 1, false, 0, 0},
        {"clock invalid, full", 5120000, 1, false, 0, 1},
        {"no log open", 0, 0, true, 1, 0},
    };
    for (const Case& c : cases) {
        calls_.open_log = calls_.compress_log = 0;
        if (LogFd != nullptr) fclose(LogFd);
        LogFd = nullptr;
        if (!c.no_log) {
            LogFd = fopen(calls_.log_path.c_str(), "w+");
            // Gives the file its length without writing megabytes of text.
            ASSERT_EQ(ftruncate(fileno(LogFd), c.size), 0);
        }
        board_.incorrect_time_flag = static_cast<uint16_t>(c.incorrect_time);
        su_found();
        // Makes the minute step due for this row, although the fake clock has not moved since the
        // last one.
        board_.OldMainServerTimeMin = 0;
        work_mode = 1;
        std::string out;
        pass(&out);
        EXPECT_EQ(calls_.open_log, c.reopened) << c.name;
        EXPECT_EQ(calls_.compress_log, c.compressed) << c.name;
        if (c.compressed) {
            EXPECT_EQ(calls_.compress_home, home) << c.name;
        }
        EXPECT_NE(out.find("LOGFILE SIZE = " + std::to_string(c.size) + "\n"), std::string::npos) << c.name;
    }
}

TEST_F(Housekeeping, LogThatCannotBeReopenedStillRunsEveryWatchdog) {
    su_found();
    calls_.log_fails = true;
    testing::internal::CaptureStderr();
    // The failure is reported through the return value only after the rest of the minute step has
    // run, which the memory counter below confirms.
    EXPECT_EQ(pass(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Error opening Log file: ", 0), 0u);
    EXPECT_EQ(calls_.sysinfo, 1) << "free memory checked without a log";
    // Next minute: no log to measure, so it is opened again.
    calls_.log_fails = false;
    clock_->advance(60);
    EXPECT_EQ(pass(), 0);
    EXPECT_NE(LogFd, nullptr);
    EXPECT_EQ(calls_.sysinfo, 2);
}

TEST_F(Housekeeping, CompressionChildIsCollectedWithoutWaiting) {
    su_found();
    const pid_t running = fork();
    if (running == 0) {
        // Stays alive until it is killed, like a compression that takes longer than a pass. _exit
        // would keep the copied test process from running its exit handlers.
        pause();
        _exit(0);
    }
    board_.log_file_process_pid = running;
    pass();
    EXPECT_EQ(board_.log_file_process_pid, running);
    // Two processes would otherwise work on the same log.
    EXPECT_EQ(calls_.open_log + calls_.compress_log, 0) << "no log upkeep while a compression runs";
    kill(running, SIGKILL);
    // A zombie leader is not yet collectable while other threads of the child
    // still exit (an emulated child has some): wait until waitpid could take it,
    // without taking it.
    ASSERT_TRUE(zt::eventually([&] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(running), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == running;
    }));
    clock_->advance(60);
    pass();
    EXPECT_EQ(board_.log_file_process_pid, 0);
    // An error here means the child no longer exists as a zombie: the pass has already taken its
    // status.
    EXPECT_EQ(waitpid(running, nullptr, WNOHANG), -1) << "collected";

    board_.log_file_process_pid = running;  // no such child any more
    clock_->advance(60);
    pass();
    // A failed wait clears the id too. If it stayed, log upkeep would be held off for good.
    EXPECT_EQ(board_.log_file_process_pid, 0);
}

TEST_F(Housekeeping, FreeMemoryAtOrBelow20MillionBytesReboots) {
    struct Case {
        unsigned long freeram;
        unsigned mem_unit;
        bool reboot;
    };
    // The limit applies to the product: 4882 * 4096 = 19,996,672 reboots and 4883 * 4096 =
    // 20,000,768 does not.
    const Case cases[] = {
        {20000000, 1, true}, {20000001, 1, false}, {4882, 4096, true}, {4883, 4096, false}, {0, 1, true},
    };
    for (const Case& c : cases) {
        calls_.freeram = c.freeram;
        calls_.mem_unit = c.mem_unit;
        su_found();
        board_.OldMainServerTimeMin = 0;
        // The child works on a copy of board_, so the state of the parent is unchanged after each
        // row.
        const zt::ChildRun r = zt::run_in_child(root_->dir(), [this] {
            server_job(board_);
            // Reached only if server_job returned, so this text proves that the pass came to its
            // end.
            printf("pass done\n");
        });
        EXPECT_EQ(r.rebooted, c.reboot) << c.freeram << " x " << c.mem_unit;
        if (c.reboot) {
            EXPECT_NE(r.out.find("No free RAM \n"), std::string::npos);
        } else {
            EXPECT_NE(r.out.find("pass done\n"), std::string::npos);
        }
    }
}

// Minute by minute: whether SCADA frames came, the archive status, and what
// the silence watch did. Runs in a child because it may end in a reboot.
struct Minute {
    bool traffic;
    uint16_t archive_status;
};

// What the child does to board_ is lost when it ends, so the course of events is rebuilt from its
// output. Only the minute lines and the message about the lost connection are kept. A pass that
// reboots does not return, so its minute has no line of its own and "reboot" stands in its place.
std::string silence_trace(BoardProcess& board_, zt::SimRoot& root, const std::vector<Minute>& minutes) {
    const zt::ChildRun r = zt::run_in_child(root.dir(), [&] {
        server_job(board_);  // opens the line and runs the first minute step
        for (size_t m = 0; m < minutes.size(); ++m) {
            board_.rs485_slave_is_working = minutes[m].traffic ? 1 : 0;
            DataRegs[DW_ARCHIVE_STATUS] = minutes[m].archive_status;
            // A descriptor that is not a terminal shows whether the line was reopened.
            if (board_.serial_port_slave >= 0) close(board_.serial_port_slave);
            board_.serial_port_slave = open("/dev/null", O_RDWR);
            // The fake clock makes the minute pass without real waiting.
            plat::sleep_s(60);
            server_job(board_);
            printf("minute %zu: counter %d%s\n", m + 1, board_.need_board_reboot, isatty(board_.serial_port_slave) ? ", reopened" : "");
        }
    });
    std::string trace;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("minute ", 0) == 0) trace += line + "\n";
        if (line == "ASU TP lose connection ") trace += "reboot\n";
    }
    return trace;
}

// A minute with traffic, then eight silent ones: the table up to the ninth.
const std::string kTrafficThenEightSilent =
    "minute 1: counter 1\n"
    "minute 2: counter 2\n"
    "minute 3: counter 3\n"
    "minute 4: counter 4, reopened\n"
    "minute 5: counter 5\n"
    "minute 6: counter 6\n"
    "minute 7: counter 7, reopened\n"
    "minute 8: counter 8\n"
    "minute 9: counter 9\n";

// The real close followed by the real set-aside: the set-aside must not write
// through the stream just closed (ASan and valgrind runs of this suite see it).
TEST_F(Housekeeping, FullLogIsClosedThenSetAsideThroughTheRealModules) {
    // Replaces two of the four fakes; free memory and the clock setting remain faked.
    board_.seams.housekeeping_calls.open_log = CreatLogFile_YM;
    board_.seams.housekeeping_calls.compress_log = CompressCurrentLogFile;
    // The current log is created in this directory by the lines below, so it has to exist first.
    fs::create_directories(home + "SYS_LOGS");
    const std::string current = home + "SYS_LOGS/" + log_month_name(plat::now());
    fclose(LogFd);
    // Exactly the limit, the smallest size that is compressed.
    zt::write_file(current, std::string(static_cast<size_t>(LOG_SIZE_LIMIT), 'x'));
    LogFd = fopen(current.c_str(), "a+");
    su_found();
    std::string out;
    EXPECT_EQ(pass(&out), 0);
    ASSERT_NE(LogFd, nullptr);
    EXPECT_NE(out.find("CompressCurrentLogFile\n"), std::string::npos) << out;
    ASSERT_NE(board_.log_file_process_pid, 0);
    int status = -1;
    // Waits for the child to finish, so that it no longer works in the directory when this is
    // removed below.
    EXPECT_EQ(waitpid(board_.log_file_process_pid, &status, 0), board_.log_file_process_pid);
    board_.log_file_process_pid = 0;
    EXPECT_EQ(zt::read_file(current), "") << "a fresh current file";
    fs::remove_all(home + "SYS_LOGS");
}

TEST_F(Housekeeping, ScadaSilenceReopensEveryThirdMinuteAndRebootsAtTheNinth) {
    su_found();
    // The counter starts at 1 with the traffic and grows by one for each silent minute. The line
    // is reopened at 4 and 7, and the ninth silent minute, the tenth in all, ends in the reboot.
    // One more silent minute is supplied than can be used.
    std::vector<Minute> minutes{{true, 0}};
    for (int m = 0; m < 10; ++m) minutes.push_back({false, 0});
    EXPECT_EQ(silence_trace(board_, *root_, minutes), kTrafficThenEightSilent + "reboot\n");
}

TEST_F(Housekeeping, ScadaSilenceRebootsAtTheNinthMinuteWithoutALog) {
    su_found();
    // Each minute step now fails to open its log, and the same trace is expected, so the silence
    // watch must not depend on it.
    calls_.log_fails = true;
    std::vector<Minute> minutes{{true, 0}};
    for (int m = 0; m < 10; ++m) minutes.push_back({false, 0});
    EXPECT_EQ(silence_trace(board_, *root_, minutes), kTrafficThenEightSilent + "reboot\n");
}

TEST_F(Housekeeping, ScadaTrafficNeverSeenReopensEveryMinuteAndNeverReboots) {
    su_found();
    // Twelve minutes go past the point where a counting watch would reboot. Without any traffic
    // the counter never leaves 0.
    const std::vector<Minute> minutes(12, Minute{false, 0});
    std::string want;
    for (int m = 1; m <= 12; ++m) want += "minute " + std::to_string(m) + ": counter 0, reopened\n";
    EXPECT_EQ(silence_trace(board_, *root_, minutes), want);
}

TEST_F(Housekeeping, ScadaSilenceDuringAnExportWaitsForTheExportToEnd) {
    su_found();
    std::vector<Minute> minutes{{true, 0}};
    // A non-zero archive status stands for an export in progress. The counter reaches 10, where
    // the reboot would come, and stays there without further reopening. The last minute has status
    // 0 and the reboot follows at once.
    for (int m = 0; m < 11; ++m) minutes.push_back({false, 37});
    minutes.push_back({false, 0});
    EXPECT_EQ(silence_trace(board_, *root_, minutes),
              kTrafficThenEightSilent +
              "minute 10: counter 10, reopened\n"
              "minute 11: counter 10\n"
              "minute 12: counter 10\n"
              "reboot\n");
}

TEST_F(Housekeeping, ScadaTrafficInBetweenStartsTheSilenceCountAgain) {
    su_found();
    // Traffic in minute 5 puts the counter back to 1, so the next silent minute gives 2 and not 5
    // or 6.
    const std::vector<Minute> minutes{{true, 0}, {false, 0}, {false, 0}, {false, 0}, {true, 0}, {false, 0}};
    EXPECT_EQ(silence_trace(board_, *root_, minutes),
              "minute 1: counter 1\n"
              "minute 2: counter 2\n"
              "minute 3: counter 3\n"
              "minute 4: counter 4, reopened\n"
              "minute 5: counter 1\n"
              "minute 6: counter 2\n");
}

}  // namespace
