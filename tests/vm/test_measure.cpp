// Figures of the bench beside the simulation root's, printed, not judged
// against a bound (CI leaves the suite out; run it by hand): the time from
// the last byte of a SCADA read to the first byte of its reply, over the
// emulated UART of the bench and over the pseudo-terminal of a simulation root.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_pad.h"
#include "pty.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Latencies {
    std::vector<double> ms;  // one per answered request
    int unanswered = 0;
};

// `count` reads of 10 holding registers at 544 from slave 5 on `fd`, each
// after a rest of 300 ms, as a SCADA master polls.
Latencies measure(int fd, int slave, int count) {
    const std::vector<uint8_t> request = zt::with_crc({static_cast<uint8_t>(slave), 3, 0x02, 0x20, 0, 10});
    Latencies out;
    for (int i = 0; i < count; ++i) {
        usleep(300000);
        tcflush(fd, TCIOFLUSH);
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
        tcdrain(fd);
        const auto sent = Clock::now();
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) {
            ++out.unanswered;
            continue;
        }
        out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        // The rest of the reply, so that the next request starts on a quiet line.
        uint8_t buf[256];
        while (poll(&p, 1, 50) > 0 && read(fd, buf, sizeof buf) > 0) {
        }
    }
    return out;
}

void print(const char* where, Latencies l) {
    std::sort(l.ms.begin(), l.ms.end());
    const auto at = [&](double q) { return l.ms.empty() ? 0.0 : l.ms[static_cast<size_t>(q * (l.ms.size() - 1))]; };
    printf("%-40s %4zu answered, %3d not: first reply byte after %.1f ms median, %.1f ms p90, %.1f ms max\n", where,
           l.ms.size(), l.unanswered, at(0.5), at(0.9), at(1.0));
}

constexpr int kRequests = 100;

class Measure : public zv::BenchPad {};

TEST_F(Measure, ScadaReplyLatencyOverTheEmulatedUart) {
    ASSERT_NO_FATAL_FAILURE(boot(zv::bench_su()));
    ASSERT_TRUE(serving(5, {"read-holding", "544", "10"}, zv::su_text(3, 544, 10)));
    const int fd = open(vm_->line(1).c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const Latencies l = measure(fd, 5, kRequests);
    close(fd);
    print("bench (16550A on qemu-system-arm):", l);
    EXPECT_FALSE(l.ms.empty());
}

class MeasureSimRoot : public zt::WellPad {};

TEST_F(MeasureSimRoot, ScadaReplyLatencyOverAPseudoTerminal) {
    board_args_ = {};
    start(zv::bench_su());
    ASSERT_TRUE(zt::eventually([&] { return answered_polls() >= 3; }, 40000)) << diag();
    const Latencies l = measure(scada_->master(), 5, kRequests);
    print(zt::emulated() ? "simulation root (armhf under qemu-arm):" : "simulation root (host build):", l);
    EXPECT_FALSE(l.ms.empty());
}

}  // namespace
