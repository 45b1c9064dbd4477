// The well pad of the archive fault tests: the SUs whose archives the board
// copies, and on top of the fault pad a fixture that reads the board's
// archive files, the status and acknowledgement words it wrote into the SU,
// and what the SCADA master's archive functions answer.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive_su.h"
#include "pad.h"
#include "usb_stick.h"

namespace zf {

using zt::archive_su;
using zt::export_of;
using zt::export_sections;
using zt::header_line;
using zt::joined;
using zt::kFixedClock;
using zt::kIdentity;
using zt::kN;
using zt::kProtocol;
using zt::kProtocolRegister;
using zt::kR;
using zt::kRecordChars;
using zt::kWell;
using zt::kWellPad;
using zt::rising_progress;
using zt::settings_text;

inline constexpr uint8_t kAddr = 7;
// The fixed-clock SU with no fast archive and three records waiting; `more`
// options follow.
inline std::vector<std::string> plain_su(const std::vector<std::string>& more) {
    std::vector<std::string> a = kFixedClock;
    a.insert(a.end(), {"--fast-len", "0", "--records", "3", "--ring-start", "0", "--end-hold", "2"});
    a.insert(a.end(), more.begin(), more.end());
    return archive_su(a);
}

// 13 registers: 52 characters a record, no divisor of a directory's size.
inline constexpr int kOddRecordLen = 13;

// An SU of records of kOddRecordLen registers in a ring of 50; `more`
// options follow.
inline std::vector<std::string> thirteen_register_su(const std::vector<std::string>& more) {
    std::vector<std::string> args{"--record-len", std::to_string(kOddRecordLen), "--capacity", "50"};
    args.insert(args.end(), more.begin(), more.end());
    return online_su(args);
}

struct Found {
    unsigned index = 0, rest = 0;
    bool operator==(const Found&) const = default;
};

// A regular file of its own, not a link, FIFO or directory at the name.
inline bool regular(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The writer's settings reads that start a run: register 0 of the type-3 settings file.
inline int writer_runs(const zt::SimSu& su) {
    int n = 0;
    for (const auto& r : su.requests())
        n += r.bytes.size() == 12 && r.bytes[1] == 0x14 && r.bytes[4] == 1 && r.bytes[5] == 0 && r.bytes[6] == 0 && r.bytes[7] == 0;
    return n;
}

class ArchivePad : public Pad {
protected:
    std::string archive_dir() const { return root_.app() + "ARCHIVES/"; }
    std::string archive(const char* name) const { return archive_dir() + name; }
    std::string arch(const std::string& name) const { return zt::read_file(root_.app() + "ARCHIVES/" + name); }
    void seed(const std::string& name, const std::string& text) const {
        fs::create_directories(root_.app() + "ARCHIVES");
        zt::write_file(root_.app() + "ARCHIVES/" + name, text);
    }

    // About 1 MB of records seeded (an export of some seconds), the board
    // started on the archive SU with `more` options and `board_env`, and the
    // SU's 40 records on flash after the seeded ones.
    void start_on_seeded_archive(const std::vector<std::string>& more = {}, const std::vector<std::string>& board_env = {}) {
        const std::string seeded = seed_records(10000, kR);
        seed("zrn_arch", seeded);
        start(archive_su(more), {}, board_env);
        ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == seeded + su_->records_text(0, 40); }, 30000))
            << diag();
    }
    // Stick sdb plugged in and its export under way: the SU told 5 % to 90 %.
    void plug_mid_export(const zt::UsbSticks& sticks) {
        ASSERT_TRUE(sticks.plug("sdb"));
        ASSERT_TRUE(zt::eventually([&] {
            const int st = su_->archive_status();
            return st >= 5 && st <= 90;
        }, 30000)) << joined(id_values(2)) << diag();
    }

    // What the board holds as measurement records: both generations, the
    // older first, as far as they are its own regular files.
    std::string held() const {
        std::string text;
        for (const char* name : {"old_zrn_arch", "zrn_arch"})
            if (regular(archive(name))) text += zt::read_file(archive(name));
        return text;
    }
    bool holds(size_t from, size_t to) const {
        const std::string want = su_->records_text(from, to);
        return !want.empty() && held().find(want) != std::string::npos;
    }

    // Identification words the board wrote into the SU, in order, with where
    // in the SU's request log each write stands.
    std::vector<std::pair<size_t, unsigned>> id_writes(unsigned reg) const { return zt::id_writes(*su_, reg); }
    std::vector<unsigned> id_values(unsigned reg) const { return zt::id_values(*su_, reg); }
    // Waits until the SU was told the export ended (102).
    bool export_ended() const {
        return zt::eventually([&] {
            const auto s = id_values(2);
            return !s.empty() && s.back() == 102;
        }, 40000);
    }
    // Waits until the SU was told an export went through: 100, then 102. A
    // stick plugged in while the board still reads a new SU's settings is
    // refused first (104, 102) and asked for again, which ends the same way.
    bool export_succeeded() const {
        return zt::eventually([&] {
            const auto s = id_values(2);
            return s.size() >= 2 && s[s.size() - 2] == 100 && s.back() == 102;
        }, 40000);
    }
    // Answered polls after position `from` of the SU's request log.
    int polls_after(size_t from) const {
        const auto all = su_->requests();
        int n = 0;
        for (size_t i = from + 1; i < all.size(); ++i) n += all[i].bytes.size() > 1 && all[i].bytes[1] == 0x15 && all[i].answered();
        return n;
    }

    // ------------------------------------------------ archive functions

    std::optional<Found> search(const std::array<unsigned, 6>& key) const {
        Bytes q{kAddr, 51, 2};
        for (unsigned k : key) q.push_back(static_cast<uint8_t>(k));
        const Bytes r = ask_checked(q, 11);
        if (r.size() != 11 || r[2] != 2) return std::nullopt;
        return Found{be24(r, 3), be24(r, 6)};
    }
    // True when a function-52 read is answered with no data: count and length 0.
    bool read_refused(uint8_t block, unsigned first, unsigned count) const {
        const Bytes q{kAddr, 52, block, 0, hi(first >> 8), hi(first), lo(first), hi(count >> 8), hi(count), lo(count)};
        const Bytes r = ask_checked(q, 15);
        return r.size() == 15 && std::equal(q.begin(), q.begin() + 7, r.begin()) &&
               std::all_of(r.begin() + 7, r.begin() + 13, [](uint8_t b) { return b == 0; });
    }

    // The export file once it reads as `want` (within 10 s), or what it last
    // read: the stick's stand-ins move its content when it is unmounted,
    // by an archive process started again among others, and a read may fall
    // between the two moves.
    std::string export_text(const std::string& want) const {
        std::string got;
        zt::eventually([&] { return (got = zt::read_file(export_file())) == want; }, 10000);
        return got;
    }
    // Every file on stick sdb with its size, for a message.
    std::string stick_listing() const {
        std::string out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_.path("usb/sdb/"), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file(ec)) out += it->path().string() + " " + std::to_string(it->file_size(ec)) + "\n";
        return out.empty() ? "(nothing on the stick)\n" : out;
    }
    // Where the export of the fixed-clock SU lands on stick sdb.
    std::string export_file() const { return root_.path("usb/sdb/") + zt::export_path(); }
};

}  // namespace zf
