// The archive SU of the export tests, whichever board they run: a type-3 SU
// with records, settings and a fast archive, the export file's header line and
// settings text it makes the board write, and the status words the board
// wrote into it during an export.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "sim_su.h"
#include "su_values.h"
#include "well_pad.h"

namespace zt {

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


// Where the export of the fixed-clock archive SU lands, under the stick's top.
inline std::string export_path() {
    char name[64];
    snprintf(name, sizeof name, "VEL/KYCT_%u/CKB_%u/CY_VEL02M_05-03-2024_14-07.arh", kWellPad, kWell);
    return name;
}
// The export file of the archive SU's records [0, records) and its fast archive.
inline std::string export_of(const SimSu& su, size_t records) {
    return header_line() + settings_text(kN) + ".:" + su.records_text(0, records) + ".:" + su.fast_text() + "..";
}
// `got` section by section against that file: header line, settings, records,
// fast archive and the end marker, each told apart in a failure.
inline ::testing::AssertionResult export_sections(const std::string& got, const SimSu& su, size_t records) {
    const std::string records_text = su.records_text(0, records), fast = su.fast_text();
    const size_t s1 = 73 + 4 * kN + 2, s2 = s1 + records_text.size();
    auto part = [&](size_t at, size_t n) { return at < got.size() ? got.substr(at, n) : std::string(); };
    const std::pair<const char*, bool> checks[] = {
        {"size", got.size() == export_of(su, records).size()},
        {"header line", part(0, 73) == header_line()},
        {"settings", part(73, 4 * kN) == settings_text(kN) && part(s1 - 2, 2) == ".:"},
        {"records", part(s1, records_text.size()) == records_text && part(s2, 2) == ".:"},
        {"fast archive", part(s2 + 2, fast.size()) == fast},
        {"end marker", part(s2 + 2 + fast.size(), std::string::npos) == ".."},
    };
    for (const auto& [what, ok] : checks)
        if (!ok) return ::testing::AssertionFailure() << what << " differs (" << got.size() << " bytes)";
    return ::testing::AssertionSuccess();
}

// Identification words the board wrote into the SU (function 22), in order,
// with where in the SU's request log each write stands.
inline std::vector<std::pair<size_t, unsigned>> id_writes(const SimSu& su, unsigned reg) {
    std::vector<std::pair<size_t, unsigned>> out;
    const auto all = su.requests();
    for (size_t i = 0; i < all.size(); ++i) {
        const auto& b = all[i].bytes;
        if (all[i].answered() && b.size() == 8 && b[1] == 0x16 && (b[2] << 8 | b[3]) == static_cast<int>(reg))
            out.emplace_back(i, static_cast<unsigned>(b[4] << 8 | b[5]));
    }
    return out;
}
inline std::vector<unsigned> id_values(const SimSu& su, unsigned reg) {
    std::vector<unsigned> v;
    for (const auto& w : id_writes(su, reg)) v.push_back(w.second);
    return v;
}

}  // namespace zt
