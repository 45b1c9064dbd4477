// The archive process's world for in-process tests: a simulation root with
// the stick stand-ins of sim/stick.sh (each stick's export stays readable at
// $ROOT/usb/<stick>, the mount table at $ROOT/proc/mounts), the two pipes of the job exchange, settings blocks as the writer builds
// them, and a fake clock that stamps every answer with the time it was sent.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/process_env.h"
#include "base/register_map.h"
#include "common/platform.h"
#include "jobs/archive/archive_daemon.h"
#include "jobs/archive/export_file.h"
#include "jobs/archive/usb_sticks.h"
#include "jobs/poller/archive_start.h"
#include "register_text.h"
#include "sim_root.h"
#include "usb_stick.h"

namespace zt {

using Bytes = std::vector<uint8_t>;

struct Answer {
    uint8_t code, d1, d2;
    long long at_us;  // fake time when it was taken from the pipe
};

// Time moves by what is slept plus tick_us at every reading of the clock.
// Before each sleep the answers written so far are taken from the answer pipe
// and stamped, so that the pause after an answer shows as the distance to
// the next one.
class StampClock {
public:
    StampClock(time_t start, int answer_fd, long long tick_us = 0) {
        start_ = start;
        us_ = 0;
        tick_us_ = tick_us;
        fd_ = answer_fd;
        answers_.clear();
        plat::set_clock(plat::Clock{&StampClock::now, &StampClock::sleep});
    }
    ~StampClock() { plat::reset_clock(); }
    StampClock(const StampClock&) = delete;
    StampClock& operator=(const StampClock&) = delete;

    // Every answer sent so far, in order.
    static const std::vector<Answer>& answers() {
        take();
        return answers_;
    }
    static long long us() { return us_; }
    static time_t peek() { return start_ + static_cast<time_t>(us_ / 1000000); }
    static void stop_stamping() { fd_ = -1; }

private:
    static time_t now() {
        us_ += tick_us_;
        return peek();
    }
    static void sleep(long us) {
        take();
        us_ += us;
    }
    static void take() {
        if (fd_ < 0) return;
        std::array<uint8_t, 3> m{};
        while (read(fd_, m.data(), m.size()) == 3) answers_.push_back(Answer{m[0], m[1], m[2], us_});
    }
    static inline time_t start_ = 0;
    static inline long long us_ = 0;
    static inline long long tick_us_ = 0;
    static inline int fd_ = -1;
    static inline std::vector<Answer> answers_;
};

// A settings block as the writer builds it: identification words big-endian,
// a 73-character header line, N registers as "%04x" text, ".:".
struct BlockSpec {
    uint16_t type = 1;
    int n = 300;
    uint16_t record_len = 26;
    uint16_t well_pad = 31, well = 556;
    uint16_t year = 24, month_day = 0x0305, hour = 14, min_sec = 0x0709;
    int text_regs = -1;  // registers of settings text; -1: n
};

inline Bytes settings_block(const BlockSpec& s) {
    std::array<uint16_t, 21> id{};
    id[1] = 3;
    id[5] = s.year;
    id[6] = s.month_day;
    id[7] = s.hour;
    id[8] = s.min_sec;
    id[11] = s.well_pad;
    id[12] = s.well;
    id[13] = s.type;
    id[18] = static_cast<uint16_t>(s.n);
    id[19] = s.record_len;
    Bytes b;
    for (uint16_t w : id) {
        b.push_back(static_cast<uint8_t>(w >> 8));
        b.push_back(static_cast<uint8_t>(w & 0xFF));
    }
    char text[80];
    snprintf(text, sizeof text, "A0-%04X-%04X-%04X-%04X-0000-0000-%04X-%04X-%04X-%04X-0000-0000-0000-0002:", 1, 2,
             s.well_pad, s.well, 3, 4, 5, 6);
    b.insert(b.end(), text, text + 73);
    for (int k = 0; k < (s.text_regs < 0 ? s.n : s.text_regs); ++k) {
        snprintf(text, sizeof text, "%04x", (k * 40503 + 17) & 0xFFFF);
        b.insert(b.end(), text, text + 4);
    }
    b.push_back('.');
    b.push_back(':');
    return b;
}

// The sticks' stand-ins; `mount_status` other than 0 makes every mount fail.
inline void add_stick_standins(SimRoot& root, int mount_status = 0) {
    UsbSticks sticks(root);
    if (mount_status != 0) root.add_standin("mount", mount_status);
    root.add_standin("sync");
}

// A fresh root with the stick stand-ins, made this process's simulation root,
// the register map as at the start, home inside it.
inline std::unique_ptr<SimRoot> archive_root() {
    auto root = std::make_unique<SimRoot>();
    root->activate();
    plat::init();
    add_stick_standins(*root);
    init_regs();
    home = root->app();
    std::filesystem::create_directories(home + "ARCHIVES");
    // Records of 26 registers, as the writer notes them beside the archive.
    write_file(home + "ARCHIVES/record_len", "26\n");
    work_mode = 0;
    LogFd = nullptr;
    return root;
}

// A stick that takes `left` more bytes and then fails every write, as one
// pulled out does; when `node` is set, that device node goes at the first
// failure. arm gives the writes to hand to an archive process (one forked
// inherits the counts).
struct FailingStick {
    static inline int left = 0;
    static inline int failures = 0;
    static inline std::string node;
    static ExportIo arm(int bytes, const std::string& device_node = "") {
        left = bytes;
        failures = 0;
        node = device_node;
        return ExportIo{&FailingStick::write};
    }
    static ssize_t write(int fd, const void* buf, size_t len) {
        if (left <= 0) {
            if (!node.empty()) unlink(node.c_str());
            ++failures;
            errno = EIO;
            return -1;
        }
        const size_t n = len < static_cast<size_t>(left) ? len : static_cast<size_t>(left);
        left -= static_cast<int>(n);
        return ::write(fd, buf, n);
    }
};

}  // namespace zt
