// The well pad the fault tests attack: the shared one, with the SCADA line
// held by the test. On top of it the fixture finds the board's processes,
// knows its log and message queue, and speaks Modbus on the SCADA line the
// way a master would: asking again when a request was lost while the board
// reopened its line.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "text.h"
#include "well_pad.h"

namespace zf {

using Bytes = std::vector<uint8_t>;
using zt::Words;
namespace fs = std::filesystem;

using zt::count_of;
using zt::fast_clock;
using zt::hex;
using zt::online_su;
using zt::su_reporting_246;
using zt::su_values;

inline uint8_t hi(unsigned v) { return static_cast<uint8_t>((v >> 8) & 0xFF); }
inline uint8_t lo(unsigned v) { return static_cast<uint8_t>(v & 0xFF); }

inline Bytes read_request(uint8_t addr, uint8_t fn, unsigned first, unsigned count) {
    return zt::with_crc({addr, fn, hi(first), lo(first), hi(count), lo(count)});
}
inline Bytes write_one(uint8_t addr, unsigned reg, unsigned value) {
    return zt::with_crc({addr, 6, hi(reg), lo(reg), hi(value), lo(value)});
}

// `count` whole records of r registers of foreign origin, as an archive on
// flash holds them: register 0 stored as 0, stamped in 2016 (before anything
// the simulated SU makes).
inline std::string seed_records(size_t count, unsigned r) {
    std::string s;
    s.reserve(count * 4 * r);
    char t[8];
    for (size_t i = 0; i < count; ++i) {
        s += "0000";
        for (unsigned k = 1; k < r; ++k) {
            const unsigned v = k == 1 ? 16 : k == 2 ? 0x0101 : static_cast<unsigned>(i * 13 + k) & 0xFFFF;
            snprintf(t, sizeof t, "%04x", v);
            s += t;
        }
    }
    return s;
}

inline unsigned be24(const Bytes& b, size_t at) { return static_cast<unsigned>(b[at] << 16 | b[at + 1] << 8 | b[at + 2]); }

// A block as function 50 describes it.
struct Description {
    unsigned blocks = 0, size = 0, record_size = 0;
    bool operator==(const Description&) const = default;
};

// The fields of /proc/<pid>/stat that matter here.
struct ProcStat {
    char state = 0;  // 0: no such process
    pid_t ppid = 0;
};
inline ProcStat proc_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    ProcStat s;
    if (paren == std::string::npos || paren + 4 > text.size()) return s;
    s.state = text[paren + 2];
    s.ppid = static_cast<pid_t>(std::atol(text.c_str() + paren + 4));
    return s;
}

// The live children of pid.
inline std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const pid_t pid = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
        if (pid <= 0) continue;
        const ProcStat st = proc_stat(pid);
        if (st.ppid == parent && st.state != 'Z' && st.state != 'X' && st.state != 0) out.push_back(pid);
    }
    return out;
}

// Where each open descriptor of pid points, with its open flags.
struct OpenFile {
    std::string target;
    int flags = 0;
};
inline std::vector<OpenFile> open_files(pid_t pid) {
    std::vector<OpenFile> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[512];
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        OpenFile f{std::string(target, static_cast<size_t>(n)), 0};
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
        for (std::string line; std::getline(info, line);)
            if (line.rfind("flags:", 0) == 0) f.flags = static_cast<int>(std::strtol(line.c_str() + 6, nullptr, 8));
        out.push_back(f);
    }
    closedir(d);
    return out;
}

class Pad : public zt::WellPad {
protected:
    void SetUp() override {
        WellPad::SetUp();
        fs::create_directories(root_.app() + "SYS_LOGS");
        fs::create_directories(root_.app() + "SETTINGS");
    }

    void TearDown() override {
        WellPad::TearDown();
        remove_board_queue();
    }

    // As WellPad::start, with the board's message queue key known first.
    void start(const std::vector<std::string>& su_args, const std::vector<std::string>& env = {},
               const std::vector<std::string>& board_env = {}) {
        // The board makes this file at start; made first, its key is known
        // before the board's queue exists, and a queue already there is not ours.
        const std::string key_file = root_.path("tmp/settings");
        if (!zt::exists(key_file)) close(open(key_file.c_str(), O_WRONLY | O_CREAT, 0600));
        queue_key_ = ftok(key_file.c_str(), 42);
        queue_was_there_ = board_queue() >= 0;
        WellPad::start(su_args, env, board_env);
    }

    // ------------------------------------------------------------ SCADA line

    // Sends a request and returns the reply; asks again, as a master does,
    // when nothing came back. Empty when every attempt went unanswered.
    Bytes ask(const Bytes& request, int attempts = 4) const {
        for (int a = 0; a < attempts; ++a) {
            drain_scada();
            scada_->send(request);
            const Bytes reply = scada_->receive(100, 1500);
            if (!reply.empty()) return reply;
        }
        return {};
    }
    void drain_scada() const {
        uint8_t b[512];
        pollfd p{scada_->master(), POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && read(scada_->master(), b, sizeof b) > 0) {
        }
    }
    // The registers of a read reply, or nothing when no well-formed reply came.
    std::optional<Words> read_regs(uint8_t addr, uint8_t fn, unsigned first, unsigned count, int attempts = 4) const {
        const Bytes r = ask(read_request(addr, fn, first, count), attempts);
        if (r.size() != 5 + 2 * count || r[0] != addr || r[1] != fn || r[2] != 2 * count) return std::nullopt;
        if (zt::with_crc(Bytes(r.begin(), r.end() - 2)) != r) return std::nullopt;
        Words w;
        for (unsigned k = 0; k < count; ++k) w.push_back(static_cast<uint16_t>(r[3 + 2 * k] << 8 | r[4 + 2 * k]));
        return w;
    }
    // Waits until the board serves `expected` for the read.
    bool serving(uint8_t addr, uint8_t fn, unsigned first, const Words& expected, int timeout_ms = 40000) const {
        return zt::eventually([&] { return read_regs(addr, fn, first, static_cast<unsigned>(expected.size())) == expected; },
                              timeout_ms);
    }

    // ------------------------------------------------------------ archive functions

    // A reply from archive_addr_ to the request (CRC added), checked whole;
    // empty when none came.
    Bytes ask_checked(const Bytes& request, size_t min_len) const {
        const Bytes r = ask(zt::with_crc(request));
        if (r.size() < min_len || r[0] != archive_addr_ || r[1] != request[1] ||
            zt::with_crc(Bytes(r.begin(), r.end() - 2)) != r)
            return {};
        return r;
    }
    std::optional<Description> describe(uint8_t block) const {
        const Bytes r = ask_checked({archive_addr_, 50, block}, 11);
        if (r.size() != 11 || r[2] != block) return std::nullopt;
        return Description{r[3], be24(r, 4), static_cast<unsigned>(r[7] << 8 | r[8])};
    }
    // The data of a function-52 read; nullopt when no well-formed reply came.
    std::optional<std::string> read_block(uint8_t block, unsigned first, unsigned count) const {
        const Bytes q{archive_addr_, 52, block, 0, hi(first >> 8), hi(first), lo(first), hi(count >> 8), hi(count), lo(count)};
        const Bytes r = ask_checked(q, 15);
        if (r.size() < 15 || !std::equal(q.begin(), q.end(), r.begin())) return std::nullopt;
        const unsigned len = be24(r, 10);
        if (r.size() != 15 + len) return std::nullopt;
        return std::string(r.begin() + 13, r.end() - 2);
    }
    // Records [from, to) of block 2, read in pieces that fit a reply.
    std::string read_records(unsigned from, unsigned to) const {
        std::string s;
        for (unsigned at = from; at < to;) {
            const unsigned n = std::min(to - at, 30u);
            const auto part = read_block(2, at, n);
            if (!part) return s + "<no reply at record " + std::to_string(at) + ">";
            s += *part;
            at += n;
        }
        return s;
    }

    // ------------------------------------------------------------ processes

    // The board's live poller: the child that writes the channel FIFO; -1 when none runs.
    pid_t poller() const {
        const std::string channel = root_.path("tmp/fifo_chanel");
        DIR* d = opendir("/proc");
        pid_t found = -1;
        while (const dirent* e = d ? readdir(d) : nullptr) {
            const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
            if (pid <= 0) continue;
            const ProcStat s = proc_stat(pid);
            if (s.ppid != board_->pid() || s.state == 'Z' || s.state == 'X' || s.state == 0) continue;
            for (const OpenFile& f : open_files(pid))
                if (f.target == channel && (f.flags & O_ACCMODE) == O_WRONLY) found = pid;
        }
        if (d) closedir(d);
        return found;
    }
    // True while pid has the SU's line open: the poller holds the port lock then.
    bool on_device_line(pid_t pid) const {
        char target[256];
        const ssize_t n = readlink(root_.path("dev/ttyS2").c_str(), target, sizeof target - 1);
        if (n <= 0) return false;
        const std::string line(target, static_cast<size_t>(n));
        for (const OpenFile& f : open_files(pid))
            if (f.target == line) return true;
        return false;
    }
    static bool stopped(pid_t pid) {
        return zt::eventually([&] { return proc_stat(pid).state == 't' || proc_stat(pid).state == 'T'; }, 2000);
    }
    // Stops pid at a moment when it has the SU's line open (and so the port lock).
    // The line is open for a small share of each poll, and every try stops
    // and reads the process: on a loaded machine the tries are few a second,
    // so the wait is long enough for many of them.
    bool stop_on_device_line(pid_t pid, int timeout_ms = 60000) const {
        return zt::eventually([&] {
            if (kill(pid, SIGSTOP) != 0 || !stopped(pid)) return false;
            if (on_device_line(pid)) return true;
            kill(pid, SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
            return false;
        }, timeout_ms);
    }

    // ------------------------------------------------------------ logs, queue

    // The board's current log: csYYMM.log of this month (the board runs with TZ=UTC).
    std::string log_name() const {
        const time_t now = time(nullptr);
        tm utc{};
        gmtime_r(&now, &utc);
        char name[32];
        snprintf(name, sizeof name, "cs%02d%02d.log", (utc.tm_year + 1900 - 2000) % 100, utc.tm_mon + 1);
        return name;
    }
    std::string log_path() const { return root_.app() + "SYS_LOGS/" + log_name(); }
    std::string log() const { return zt::read_file(log_path()); }

    // The board's message queue (the poller makes it), or -1.
    int board_queue() const { return queue_key_ == -1 ? -1 : msgget(queue_key_, 0); }
    void remove_board_queue() {
        const int id = board_queue();
        if (id >= 0 && !queue_was_there_) msgctl(id, IPC_RMID, nullptr);
    }

    uint8_t archive_addr_ = 7;  // where the SU, and the board in its name, answers
    key_t queue_key_ = -1;
    bool queue_was_there_ = false;  // a queue of that key from someone else: never removed here
};

}  // namespace zf
