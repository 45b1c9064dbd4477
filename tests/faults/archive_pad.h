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

#include "pad.h"
#include "usb_stick.h"

namespace zf {

inline constexpr uint8_t kAddr = 7;
inline constexpr unsigned kN = 300, kR = 26, kRecordChars = 4 * kR;
inline constexpr unsigned kProtocol = 1, kProtocolRegister = 178;  // where a type-3 SU keeps its protocol number
inline constexpr unsigned kWellPad = 31, kWell = 556;
// Identity words 1 to 6 (identification registers 9, 10, 14..17).
inline constexpr std::array<unsigned, 6> kIdentity{0x0A01, 0x0B02, 0x0C03, 0x0D04, 0x0E05, 0x0F06};

// A type-3 SU with 40 records waiting, straddling the end of its ring, and a
// fast archive of 600 registers; `more` options follow.
inline std::vector<std::string> archive_su(const std::vector<std::string>& more = {}) {
    std::vector<std::string> a{"--type", "3", "--protocol", std::to_string(kProtocol), "--settings-len",
                               std::to_string(kN), "--record-len", std::to_string(kR), "--capacity", "60",
                               "--records", "40", "--ring-start", "40", "--fast-len", "600", "--well-pad",
                               std::to_string(kWellPad), "--well", std::to_string(kWell)};
    const std::array<int, 6> regs{9, 10, 14, 15, 16, 17};
    for (size_t k = 0; k < regs.size(); ++k) {
        a.push_back("--reg");
        a.push_back(std::to_string(regs[k]) + "=" + std::to_string(kIdentity[k]));
    }
    a.insert(a.end(), more.begin(), more.end());
    return online_su(a);
}
// The SU's clock held at 5 March 2024, 14:07:00.
inline const std::vector<std::string> kFixedClock{"--reg", "5=24", "--reg", "6=0x0305", "--reg", "7=14", "--reg", "8=0x0700"};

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

inline std::string header_line() {
    char text[80];
    snprintf(text, sizeof text, "A0-%04X-%04X-%04X-%04X-0000-0000-%04X-%04X-%04X-%04X-0000-0000-0000-0002:",
             kIdentity[0], kIdentity[1], kWellPad, kWell, kIdentity[2], kIdentity[3], kIdentity[4], kIdentity[5]);
    return text;
}
// The SU's settings registers [0, n) as text: what it holds unless
// configured, its protocol number at the protocol register.
inline std::string settings_text(unsigned n) {
    std::string s;
    char t[8];
    for (unsigned r = 0; r < n; ++r) {
        snprintf(t, sizeof t, "%04x", r == kProtocolRegister ? kProtocol : zsim::su_settings(r));
        s += t;
    }
    return s;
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

// Status values the SU was told during an export, from the acceptance on:
// 101, progress rising, then the final values.
inline ::testing::AssertionResult rising_progress(const std::vector<unsigned>& s, const std::vector<unsigned>& end) {
    if (s.size() < 2 + end.size() || s.front() != 101) return ::testing::AssertionFailure() << "no 101 first";
    if (!std::equal(end.begin(), end.end(), s.end() - static_cast<long>(end.size())))
        return ::testing::AssertionFailure() << "does not end as expected";
    for (size_t i = 1; i + end.size() < s.size(); ++i)
        if (s[i] < 1 || s[i] > 100 || (i > 1 && s[i] <= s[i - 1])) return ::testing::AssertionFailure() << "at " << i;
    return ::testing::AssertionSuccess();
}
inline std::string joined(const std::vector<unsigned>& v) {
    std::string s;
    for (unsigned x : v) s += std::to_string(x) + " ";
    return s;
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
    std::vector<std::pair<size_t, unsigned>> id_writes(unsigned reg) const {
        std::vector<std::pair<size_t, unsigned>> out;
        const auto all = su_->requests();
        for (size_t i = 0; i < all.size(); ++i) {
            const auto& b = all[i].bytes;
            if (all[i].answered() && b.size() == 8 && b[1] == 0x16 && (b[2] << 8 | b[3]) == static_cast<int>(reg))
                out.emplace_back(i, static_cast<unsigned>(b[4] << 8 | b[5]));
        }
        return out;
    }
    std::vector<unsigned> id_values(unsigned reg) const {
        std::vector<unsigned> v;
        for (const auto& w : id_writes(reg)) v.push_back(w.second);
        return v;
    }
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
    std::string export_file() const {
        char name[64];
        snprintf(name, sizeof name, "VEL/KYCT_%u/CKB_%u/CY_VEL02M_05-03-2024_14-07.arh", kWellPad, kWell);
        return root_.path("usb/sdb/") + name;
    }
};

}  // namespace zf
