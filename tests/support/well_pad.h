// A simulated well pad for one test: zrn_board under its own simulation root,
// with the GPIO tree of its LED and stand-ins for date and reboot, the
// simulated SU on the device line, and the monitor FIFO read by the test in
// place of the supervisor. The SCADA line is either held by the test itself or
// linked by socat to a port for an off-the-shelf master.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "pty.h"
#include "sim_root.h"
#include "sim_su.h"
#include "su_values.h"

namespace zt {

using Words = std::vector<uint16_t>;

// The SU a board usually finds online: type 2, protocol 1, at address 7,
// with the SCADA line at 19200 (speed index 4). `more` options follow those,
// so a later --address takes the place of 7.
inline std::vector<std::string> online_su(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"--address", "7", "--type", "2", "--protocol", "1", "--speed", "4"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}
// The same SU found at address 1 and reporting 246, the address the board
// then polls it at and answers the SCADA master at (its own block too).
inline std::vector<std::string> su_reporting_246() { return online_su({"--address", "1,246", "--reg", "1=246"}); }

// What the simulated SU holds unless written, `count` registers from `first`
// for function 3 (holding) or 4 (input).
inline Words su_values(uint8_t fn, unsigned first, unsigned count) {
    Words w;
    for (unsigned k = 0; k < count; ++k) w.push_back(zsim::su_register(fn, first + k));
    return w;
}

// Extra environment for a program whose wall clock runs `rate` times as fast.
inline std::vector<std::string> fast_clock(double rate, time_t anchor = time(nullptr)) {
    char clock[64];
    snprintf(clock, sizeof clock, "ZRN_FAST_CLOCK=%lld %g", static_cast<long long>(anchor), rate);
    return {"LD_PRELOAD=" + std::string(ZRN_BIN_DIR) + "/libzrn_fastclock.so", clock,
            "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// The same, with the boot clock too running `rate` times as fast, as if the
// machine had booted `uptime_s` seconds (of that clock) before now.
inline std::vector<std::string> fast_clock_and_boot(double rate, time_t anchor = time(nullptr), double uptime_s = 1000) {
    std::vector<std::string> env = fast_clock(rate, anchor);
    const double real = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    char boot_at[48];
    snprintf(boot_at, sizeof boot_at, "ZRN_FAST_BOOT=%.3f",
             static_cast<double>(anchor) + (real - static_cast<double>(anchor)) * rate - uptime_s);
    env.emplace_back(boot_at);
    return env;
}

// Extra environment for a program whose wall clock is stepped by the seconds
// that `file` holds (write_clock_step rewrites it while the program runs).
inline std::vector<std::string> stepped_clock(const std::string& file) {
    return {"LD_PRELOAD=" + std::string(ZRN_BIN_DIR) + "/libzrn_fastclock.so", "ZRN_CLOCK_STEP=" + file,
            "ASAN_OPTIONS=verify_asan_link_order=0"};
}
// Steps that clock: the new offset whole or the old one, never half a number.
inline bool write_clock_step(const std::string& file, long long seconds) {
    const std::string temp = file + ".new";
    write_file(temp, std::to_string(seconds) + "\n");
    return rename(temp.c_str(), file.c_str()) == 0;
}

enum class ScadaLine {
    Held,   // the test is the far end: scada_ is the line's pseudo-terminal
    Socat,  // socat links the line to scada_port() for a master program
};

class WellPad : public ::testing::Test {
protected:
    explicit WellPad(ScadaLine line = ScadaLine::Held) : line_(line) {}

    void SetUp() override {
        const std::string line = root_.path("dev/ttyS1");
        if (line_ == ScadaLine::Held) {
            scada_ = std::make_unique<Pty>(line);
        } else {
            // -x: every transfer is logged, with its running byte count per direction.
            socat_ = std::make_unique<Process>(
                "/usr/bin/socat",
                std::vector<std::string>{"-x", "pty,raw,echo=0,link=" + line, "pty,raw,echo=0,link=" + scada_port()},
                root_.dir(), root_.dir());
            ASSERT_TRUE(eventually([&] { return exists(scada_port()) && exists(line); })) << socat_->err();
            // Both ends stay open, whatever the board and the masters do.
            for (const std::string& end : {line, scada_port()}) {
                held_.push_back(open(end.c_str(), O_RDWR | O_NOCTTY));
                ASSERT_GE(held_.back(), 0) << end;
            }
        }
        root_.lay_out_board_hardware();
    }

    void TearDown() override {
        board_.reset();
        su_.reset();
        socat_.reset();
        for (int fd : held_) close(fd);
        if (monitor_ >= 0) close(monitor_);
        if (!reboot_expected_) {
            EXPECT_TRUE(root_.calls("reboot").empty()) << "the board asked for a reboot\n" << diag();
        }
    }

    // Starts the SU and the board, both with `env`, the board also with
    // `board_env` (and under board_wrapper_ when set). A monitor FIFO is laid
    // out and read unless the test planted something at its path.
    void start(const std::vector<std::string>& su_args, const std::vector<std::string>& env = {},
               const std::vector<std::string>& board_env = {}) {
        const std::string fifo = root_.path("tmp/to_monitor_fifo");
        if (!exists(fifo)) {
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            monitor_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(monitor_, 0);
        }
        su_ = std::make_unique<SimSu>(root_, su_args, env);
        ASSERT_TRUE(su_->ready()) << su_->process().err();
        std::vector<std::string> board{"TZ=UTC"};
        board.insert(board.end(), env.begin(), env.end());
        board.insert(board.end(), board_env.begin(), board_env.end());
        std::vector<std::string> argv = board_wrapper_;
        argv.push_back(root_.install("zrn_board"));
        argv.insert(argv.end(), board_args_.begin(), board_args_.end());
        board_ = std::make_unique<Process>(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()),
                                           root_.app(), root_.dir(), board);
    }

    std::string out() const { return board_ ? board_->out() : std::string(); }
    // Both outputs of the board, for a failure message.
    std::string diag() const { return board_ ? board_->out() + "\n--- standard error:\n" + board_->err() : std::string(); }
    bool wait_out(const std::string& text, int timeout_ms = 15000) const { return board_->wait_for_output(text, timeout_ms); }

    // The board's end of the SCADA line, held open by the pad, and its speed.
    int scada_board_end() const { return line_ == ScadaLine::Held ? scada_->held_slave() : held_[0]; }
    speed_t scada_speed() const {
        termios tio{};
        tcgetattr(scada_board_end(), &tio);
        return cfgetospeed(&tio);
    }
    // Where a master program opens the SCADA line (ScadaLine::Socat).
    std::string scada_port() const { return root_.path("scada"); }

    // Requests of function fn (to address addr), in order.
    std::vector<SuRequest> requests(uint8_t fn, int addr = -1) const {
        std::vector<SuRequest> out;
        for (const auto& r : su_->requests())
            if (r.bytes.size() > 1 && r.bytes[1] == fn && (addr < 0 || r.bytes[0] == addr)) out.push_back(r);
        return out;
    }
    int answered_polls(int addr = -1) const {
        int n = 0;
        for (const auto& r : requests(0x15, addr)) n += r.answered();
        return n;
    }

    // Heartbeats from the monitor FIFO since the last call.
    std::vector<int> heartbeats() const {
        std::vector<int> beats;
        uint8_t b[256];
        for (ssize_t n; monitor_ >= 0 && (n = read(monitor_, b, sizeof b)) > 0;)
            for (ssize_t k = 0; k + 1 < n; k += 2) beats.push_back(b[k] << 8 | b[k + 1]);
        return beats;
    }

    SimRoot root_;
    std::unique_ptr<Pty> scada_;      // ScadaLine::Held
    std::unique_ptr<Process> socat_;  // ScadaLine::Socat; its -x log is its standard error
    std::unique_ptr<SimSu> su_;
    std::unique_ptr<Process> board_;
    int monitor_ = -1;
    bool reboot_expected_ = false;
    std::vector<std::string> board_args_{"-d"};
    std::vector<std::string> board_wrapper_;  // a program the board runs under, with its options

private:
    ScadaLine line_;
    std::vector<int> held_;  // ScadaLine::Socat: the board's end, then the masters'
};

}  // namespace zt
