// The board's copy of the SU's archives, end to end: the real zrn_board
// against the simulated SU, read back from the files the writer keeps, over
// the SCADA line with the archive functions, from the stick an export wrote,
// and through the poller killed while it appends.
#include <algorithm>
#include <array>
#include <set>
#include <sstream>

#include "pad.h"
#include "usb_stick.h"

namespace {

using namespace zf;

constexpr uint8_t kAddr = 7;
constexpr unsigned kN = 300, kR = 26, kRecordChars = 4 * kR;
constexpr unsigned kProtocol = 1, kProtocolRegister = 178;  // where a type-3 SU keeps its protocol number
constexpr unsigned kWellPad = 31, kWell = 556;
// Identity words 1 to 6 (identification registers 9, 10, 14..17).
constexpr std::array<unsigned, 6> kIdentity{0x0A01, 0x0B02, 0x0C03, 0x0D04, 0x0E05, 0x0F06};

// A type-3 SU with 40 records waiting, straddling the end of its ring, and a
// fast archive of 600 registers; `more` options follow.
std::vector<std::string> archive_su(const std::vector<std::string>& more = {}) {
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
const std::vector<std::string> kFixedClock{"--reg", "5=24", "--reg", "6=0x0305", "--reg", "7=14", "--reg", "8=0x0700"};

std::string header_line() {
    char text[80];
    snprintf(text, sizeof text, "A0-%04X-%04X-%04X-%04X-0000-0000-%04X-%04X-%04X-%04X-0000-0000-0000-0002:",
             kIdentity[0], kIdentity[1], kWellPad, kWell, kIdentity[2], kIdentity[3], kIdentity[4], kIdentity[5]);
    return text;
}
// The SU's settings registers [0, n) as text: what it holds unless
// configured, its protocol number at the protocol register.
std::string settings_text(unsigned n) {
    std::string s;
    char t[8];
    for (unsigned r = 0; r < n; ++r) {
        snprintf(t, sizeof t, "%04x", r == kProtocolRegister ? kProtocol : zsim::su_settings(r));
        s += t;
    }
    return s;
}
unsigned from_hex(const std::string& s) { return static_cast<unsigned>(std::strtoul(s.c_str(), nullptr, 16)); }
// The six search values of a record's time stamp, as its text carries them.
std::array<unsigned, 6> stamp_of(const std::string& record) {
    return {from_hex(record.substr(4, 4)), from_hex(record.substr(8, 2)), from_hex(record.substr(10, 2)),
            from_hex(record.substr(12, 4)), from_hex(record.substr(16, 2)), from_hex(record.substr(18, 2))};
}
struct Found {
    unsigned index = 0, rest = 0;
    bool operator==(const Found&) const = default;
};

// The live children of pid.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const pid_t pid = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
        if (pid <= 0) continue;
        const zf::ProcStat st = zf::proc_stat(pid);
        if (st.ppid == parent && st.state != 'Z' && st.state != 'X' && st.state != 0) out.push_back(pid);
    }
    return out;
}
bool gone(pid_t pid) {
    const char state = zf::proc_stat(pid).state;
    return state == 0 || state == 'Z' || state == 'X';
}

class Archive : public Pad {
protected:
    std::string arch(const std::string& name) const { return zt::read_file(root_.app() + "ARCHIVES/" + name); }
    void seed(const std::string& name, const std::string& text) const {
        fs::create_directories(root_.app() + "ARCHIVES");
        zt::write_file(root_.app() + "ARCHIVES/" + name, text);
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

    // About 1 MB of seeded records (an export of some seconds) and the SU's
    // 40, the board started, stick sdb plugged and its export under way; the
    // poller's and the archive process's pids.
    void export_under_way(zt::UsbSticks& sticks, const std::vector<std::string>& more, pid_t& poller_pid,
                          pid_t& archive_pid) {
        const std::string seeded = zf::seed_records(10000, kR);
        seed("zrn_arch", seeded);
        start(archive_su(more));
        ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == seeded + su_->records_text(0, 40); }, 30000))
            << diag();
        poller_pid = poller();
        ASSERT_GT(poller_pid, 0);
        std::vector<pid_t> children;
        ASSERT_TRUE(zt::eventually([&] { return (children = children_of(poller_pid)).size() == 1; })) << diag();
        archive_pid = children[0];
        ASSERT_TRUE(sticks.plug("sdb"));
        ASSERT_TRUE(zt::eventually([&] {
            const int st = su_->archive_status();
            return st >= 5 && st <= 100;
        }, 30000)) << diag();
    }

    std::string export_file() const {
        char name[64];
        snprintf(name, sizeof name, "VEL/KYCT_%u/CKB_%u/CY_VEL02M_05-03-2024_14-07.arh", kWellPad, kWell);
        return root_.path("usb/sdb/") + name;
    }
};

// Status values the SU was told during an export, from the acceptance on:
// 101, progress rising, then the final values.
::testing::AssertionResult rising_progress(const std::vector<unsigned>& s, const std::vector<unsigned>& end) {
    if (s.size() < 2 + end.size() || s.front() != 101) return ::testing::AssertionFailure() << "no 101 first";
    if (!std::equal(end.begin(), end.end(), s.end() - static_cast<long>(end.size())))
        return ::testing::AssertionFailure() << "does not end as expected";
    for (size_t i = 1; i + end.size() < s.size(); ++i)
        if (s[i] < 1 || s[i] > 100 || (i > 1 && s[i] <= s[i - 1])) return ::testing::AssertionFailure() << "at " << i;
    return ::testing::AssertionSuccess();
}
std::string joined(const std::vector<unsigned>& v) {
    std::string s;
    for (unsigned x : v) s += std::to_string(x) + " ";
    return s;
}

TEST_F(Archive, CopiesTheSuRecordsAndFastArchiveAndThenAppendsOnlyTheNewRecords) {
    start(archive_su());
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 40); }, 30000))
        << arch("zrn_arch").size() << " bytes\n" << diag();
    // The fast archive comes after the records, in the same run.
    EXPECT_TRUE(zt::eventually([&] { return arch("fast_arch") == su_->fast_text(); }));
    EXPECT_EQ(su_->fast_text().size(), 4u * 600);

    ASSERT_TRUE(su_->command("record 5"));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch").size() > 40u * kRecordChars; }, 25000));
    EXPECT_EQ(arch("zrn_arch"), su_->records_text(0, 45));
    EXPECT_EQ(su_->records().size(), 45u);
    EXPECT_TRUE(zt::eventually([&] { return id_values(3) == std::vector<unsigned>{40, 5}; }))
        << "every fetch acknowledged with its count: " << joined(id_values(3));
}

// The writer's settings reads that start a run: register 0 of the type-3 settings file.
int writer_runs(const zt::SimSu& su) {
    int n = 0;
    for (const auto& r : su.requests())
        n += r.bytes.size() == 12 && r.bytes[1] == 0x14 && r.bytes[4] == 1 && r.bytes[5] == 0 && r.bytes[6] == 0 && r.bytes[7] == 0;
    return n;
}

// What the board's processes did to files, as strace -f -y saw it: the
// calls that write, create, truncate, re-mode, rename or sync, and on which path.
struct FlashCall {
    std::string call, path;
};
std::vector<FlashCall> flash_calls(const std::string& trace, const std::vector<std::string>& places) {
    static const std::set<std::string> on_fd{"write", "pwrite64", "writev", "ftruncate", "fchmod", "fsync",
                                             "fdatasync", "sync_file_range"};
    static const std::set<std::string> on_path{"truncate", "chmod", "fchmodat", "rename", "renameat", "renameat2",
                                               "unlink", "unlinkat", "mkdir", "mkdirat", "creat"};
    std::vector<FlashCall> out;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const size_t name_at = line.find_first_not_of("0123456789 ");
        const size_t paren = line.find('(', name_at);
        if (name_at == std::string::npos || paren == std::string::npos) continue;
        const std::string call = line.substr(name_at, paren - name_at);
        if (call == "sync" || call == "syncfs") {
            out.push_back({call, ""});
            continue;
        }
        const bool opens_for_change = (call == "openat" || call == "open") &&
                                      (line.find("O_CREAT") != std::string::npos || line.find("O_TRUNC") != std::string::npos);
        if (!on_fd.count(call) && !on_path.count(call) && !opens_for_change) continue;
        // The file an fd call acts on (-y shows it after the fd), or the path
        // a path call names first.
        const bool fd_call = on_fd.count(call) > 0;
        const size_t from = line.find(fd_call ? '<' : '"', paren);
        if (from == std::string::npos) continue;
        const size_t end = line.find(fd_call ? '>' : '"', from + 1);
        const std::string path = line.substr(from + 1, end - from - 1);
        for (const std::string& place : places)
            if (path.rfind(place, 0) == 0) out.push_back({call, path});
    }
    return out;
}
std::string listed(const std::vector<FlashCall>& calls) {
    std::string s;
    for (const auto& c : calls) s += c.call + " " + c.path + "\n";
    return s;
}

// Flash wears with every write. Polling sends frames several times a second
// and syncs nothing; a writer run that brings nothing new leaves every file of
// the home directory and the settings as it was; a run that brings records
// appends them and flushes once.
TEST_F(Archive, PollingSyncsNothingAndOnlyARunWithNewRecordsWritesToFlash) {
    const std::string trace = root_.path("board.trace");
    board_wrapper_ = {"/usr/bin/strace", "-f", "-qq", "-y", "-o", trace, "-e",
                      "trace=sync,syncfs,fsync,fdatasync,sync_file_range,open,openat,creat,truncate,ftruncate,chmod,"
                      "fchmod,fchmodat,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,write,pwrite64,writev"};
    start(archive_su({"--records", "3", "--ring-start", "0"}));
    ASSERT_TRUE(zt::eventually([&] { return id_values(3) == std::vector<unsigned>{3}; }, 40000)) << diag();
    ASSERT_TRUE(zt::eventually([&] { return arch("fast_arch") == su_->fast_text(); }));
    const std::vector<std::string> flash{root_.app(), root_.path("etc/")};

    // Two whole writer runs with nothing new, after the one that acknowledged.
    const int runs = writer_runs(*su_);
    const size_t quiet_from = zt::read_file(trace).size();
    ASSERT_TRUE(zt::eventually([&] { return writer_runs(*su_) >= runs + 3; }, 40000)) << diag();
    const size_t quiet_to = zt::read_file(trace).size();
    const auto quiet = flash_calls(zt::read_file(trace).substr(quiet_from, quiet_to - quiet_from), flash);
    EXPECT_TRUE(quiet.empty()) << listed(quiet);

    ASSERT_TRUE(su_->command("record 2"));
    ASSERT_TRUE(zt::eventually([&] { return id_values(3) == std::vector<unsigned>{3, 2}; }, 40000)) << diag();
    EXPECT_EQ(arch("zrn_arch"), su_->records_text(0, 5));
    const auto fetched = flash_calls(zt::read_file(trace).substr(quiet_to), flash);
    const std::string zrn_arch = root_.app() + "ARCHIVES/zrn_arch";
    const auto on = [&](const std::string& call, const std::string& path) {
        return std::count_if(fetched.begin(), fetched.end(), [&](const FlashCall& c) { return c.call == call && c.path == path; });
    };
    EXPECT_EQ(on("fsync", zrn_arch), 1) << listed(fetched);
    EXPECT_EQ(on("write", zrn_arch), 1) << listed(fetched);

    const auto all = flash_calls(zt::read_file(trace), {"/"});
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const FlashCall& c) { return c.path.empty(); }), 0)
        << "no sync of the whole system, from the start on";
}

TEST_F(Archive, AFullArchiveRotatesAndTheOldGenerationStaysCounted) {
    const std::string full = zf::seed_records(49230, kR);
    ASSERT_EQ(full.size(), 5119920u);
    seed("zrn_arch", full);
    start(archive_su({"--records", "3", "--ring-start", "0"}));
    ASSERT_TRUE(zt::eventually([&] { return zt::exists(root_.app() + "ARCHIVES/old_zrn_arch"); }, 30000)) << diag();
    ASSERT_TRUE(zt::eventually([&] { return arch("old_zrn_arch").size() == 5120232u; }));
    EXPECT_TRUE(arch("old_zrn_arch") == full + su_->records_text(0, 3)) << "the full generation, unchanged";
    EXPECT_TRUE(zt::exists(root_.app() + "ARCHIVES/zrn_arch"));
    EXPECT_EQ(arch("zrn_arch"), "");

    ASSERT_TRUE(su_->command("record 2"));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch").size() == 2u * kRecordChars; }, 25000)) << diag();
    EXPECT_EQ(arch("zrn_arch"), su_->records_text(3, 5));
    EXPECT_EQ(arch("old_zrn_arch").size(), 5120232u) << "no second rotation";
    EXPECT_EQ(describe(2), (Description{4, 49235, kRecordChars}));
}

TEST_F(Archive, ScadaFunctionsServeWhatTheWriterWrote) {
    start(archive_su());
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 40); }, 30000)) << diag();
    ASSERT_TRUE(zt::eventually([&] { return arch("fast_arch") == su_->fast_text(); }));

    // Description of every block: four blocks for a type-3 SU.
    ASSERT_TRUE(zt::eventually([&] { return describe(2) == Description{4, 40, kRecordChars}; }, 10000));
    EXPECT_EQ(describe(0), (Description{4, 1, 73}));
    EXPECT_EQ(describe(1), (Description{4, kN - 20, 4}));
    EXPECT_EQ(describe(3), (Description{4, 2, 1020}));

    EXPECT_EQ(read_block(0, 0, 1), header_line());
    // The settings text reaches the board process on its queue.
    EXPECT_TRUE(zt::eventually([&] { return read_block(1, 0, kN - 20) == settings_text(kN - 20); }, 10000));
    EXPECT_EQ(read_block(1, 270, 10), settings_text(kN - 20).substr(4 * 270));
    EXPECT_EQ(read_records(0, 40), su_->records_text(0, 40));
    EXPECT_EQ(read_block(2, 17, 3), su_->records_text(17, 20));
    EXPECT_EQ(read_block(3, 0, 2), su_->fast_text().substr(0, 2040));
    EXPECT_EQ(read_block(3, 1, 1), su_->fast_text().substr(1020, 1020));

    // Searches: a stamp of a record finds it, a key between two records the
    // later one, a key past all records the count.
    const auto recs = su_->records();
    ASSERT_EQ(recs.size(), 40u);
    for (unsigned j : {0u, 19u, 39u}) {
        EXPECT_EQ(search(stamp_of(recs[j])), (Found{j, 40 - j})) << "record " << j;
    }
    for (unsigned j : {0u, 25u}) {
        auto key = stamp_of(recs[j]);
        key[5] += 1;  // the records are a minute apart
        EXPECT_EQ(search(key), (Found{j + 1, 39 - j})) << "after record " << j;
    }
    auto later = stamp_of(recs.back());
    later[0] += 1;
    EXPECT_EQ(search(later), (Found{40, 0}));
}

TEST_F(Archive, ExportToAStickHoldsEverySectionAndTheSuSeesTheProgress) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    std::vector<std::string> more = kFixedClock;
    more.insert(more.end(), {"--end-hold", "2"});
    start(archive_su(more));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 40); }, 30000)) << diag();
    ASSERT_TRUE(zt::eventually([&] { return arch("fast_arch") == su_->fast_text(); }));
    ASSERT_TRUE(sticks.plug("sdb"));

    ASSERT_TRUE(export_ended()) << joined(id_values(2)) << diag();
    const auto status = id_values(2);
    EXPECT_TRUE(rising_progress(status, {102})) << joined(status);
    EXPECT_EQ(status[status.size() - 2], 100u) << joined(status);

    const std::string expected = header_line() + settings_text(kN) + ".:" + su_->records_text(0, 40) + ".:" +
                                 su_->fast_text() + "." + ".";
    const std::string got = zt::read_file(export_file());
    ASSERT_EQ(got.size(), expected.size()) << export_file();
    const size_t s1 = 73 + 4 * kN + 2, s2 = s1 + 40 * kRecordChars;
    EXPECT_EQ(got.substr(0, 73), header_line());
    EXPECT_EQ(got.substr(73, 4 * kN), settings_text(kN));
    EXPECT_EQ(got.substr(s1 - 2, 2), ".:");
    EXPECT_EQ(got.substr(s1, s2 - s1), su_->records_text(0, 40));
    EXPECT_EQ(got.substr(s2, 2), ".:");
    EXPECT_EQ(got.substr(s2 + 2, 2400), su_->fast_text());
    EXPECT_EQ(got.substr(s2 + 2402), "..");

    // The SU takes its final status back; the board then polls again.
    const size_t ended = id_writes(2).back().first;
    EXPECT_TRUE(zt::eventually([&] { return su_->archive_status() == 0; }, 10000));
    EXPECT_TRUE(zt::eventually([&] { return polls_after(ended) >= 3; }, 30000)) << diag();
    EXPECT_EQ(id_values(2), status) << "the board writes no status of its own after the end";
}

TEST_F(Archive, StickPulledMidExportFailsTheExportAndPollingResumes) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    const std::string seeded = zf::seed_records(10000, kR);  // about 1 MB: an export of some seconds
    seed("zrn_arch", seeded);
    start(archive_su());
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == seeded + su_->records_text(0, 40); }, 30000)) << diag();
    ASSERT_TRUE(sticks.plug("sdb"));

    ASSERT_TRUE(zt::eventually([&] {
        const int s = su_->archive_status();
        return s >= 5 && s <= 100;
    }, 30000)) << joined(id_values(2)) << diag();
    ASSERT_TRUE(sticks.pull("sdb"));
    ASSERT_TRUE(export_ended()) << joined(id_values(2)) << diag();
    const auto status = id_values(2);
    EXPECT_TRUE(rising_progress(status, {104, 102})) << joined(status);
    EXPECT_LT(status[status.size() - 3], 100u) << "the export did not get to its end";

    // Ten seconds after the end the board drops its own status and polls
    // again; the SU keeps the 102 it was told, no 0 is written to it.
    const size_t ended = id_writes(2).back().first;
    EXPECT_TRUE(zt::eventually([&] { return polls_after(ended) >= 3; }, 30000)) << diag();
    EXPECT_EQ(su_->archive_status(), 102);
    EXPECT_EQ(id_values(2), status);
}

// ------------------------------------------------ what the board cannot copy whole

// The fixed-clock SU with no fast archive and three records waiting; `more`
// options follow.
std::vector<std::string> plain_su(const std::vector<std::string>& more) {
    std::vector<std::string> a = kFixedClock;
    a.insert(a.end(), {"--fast-len", "0", "--records", "3", "--ring-start", "0", "--end-hold", "2"});
    a.insert(a.end(), more.begin(), more.end());
    return archive_su(a);
}

TEST_F(Archive, ThousandSettingsRegistersAreExportedWholeAndServedAsAdvertised) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    start(plain_su({"--settings-len", "1000"}));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 3); }, 30000)) << diag();
    // Function 50 advertises what function 52 serves: all but the last 20.
    ASSERT_TRUE(zt::eventually([&] { return describe(1) == Description{4, 980, 4}; }, 10000));
    EXPECT_EQ(read_block(1, 950, 30), settings_text(980).substr(4 * 950));
    EXPECT_TRUE(read_refused(1, 979, 2));

    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_TRUE(export_ended()) << joined(id_values(2)) << diag();
    EXPECT_TRUE(rising_progress(id_values(2), {100, 102})) << joined(id_values(2));
    const std::string got = zt::read_file(export_file());
    EXPECT_TRUE(got == header_line() + settings_text(1000) + ".:" + su_->records_text(0, 3) + "..")
        << got.size() << " bytes in " << export_file();
}

struct Unfit {
    const char* name;
    std::vector<std::string> su;
    const char* why;
};

class ArchiveUnfit : public Archive, public ::testing::WithParamInterface<Unfit> {};

// Settings longer than the board carries, or records longer than the archive
// takes: the board serves what it holds, keeps the records it cannot copy
// with the SU, and refuses the export with the reason rather than call a
// file without them complete.
TEST_P(ArchiveUnfit, ExportIsRefusedWithTheReasonAndNothingIsServedThatIsNotHeld) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    const Unfit& c = GetParam();
    start(plain_su(c.su));
    ASSERT_TRUE(zt::eventually([&] { return writer_runs(*su_) >= 3; }, 40000)) << diag();
    const auto n = static_cast<unsigned>(std::stoul(c.su[1]));
    const bool long_settings = std::string(c.su[0]) == "--settings-len";
    const unsigned served = long_settings ? 1000 : kN - 20;
    EXPECT_EQ(describe(1), (Description{4, served, 4}));
    EXPECT_EQ(read_block(1, served - 10, 10), settings_text(served).substr(4 * (served - 10)));
    EXPECT_TRUE(read_refused(1, served, 1));
    if (!long_settings) {
        EXPECT_EQ(count_of(out(), c.why), 1) << "said once while the length stays";
        EXPECT_TRUE(id_values(3).empty()) << "nothing acknowledged: " << joined(id_values(3));
        EXPECT_FALSE(zt::exists(root_.app() + "ARCHIVES/zrn_arch"));
        EXPECT_EQ(describe(2), (Description{4, 0, 4 * n}));
    }

    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_TRUE(export_ended()) << joined(id_values(2)) << diag();
    EXPECT_EQ(id_values(2), (std::vector<unsigned>{101, 104, 102}));
    const std::string refused = std::string("Export refused. ") + c.why + "\n";
    EXPECT_NE(out().find(refused), std::string::npos) << diag();
    EXPECT_NE(log().find(std::string("Export refused. ") + c.why), std::string::npos) << log();
    EXPECT_FALSE(zt::exists(root_.path("usb/sdb/VEL"))) << "nothing written onto the stick";
}

INSTANTIATE_TEST_SUITE_P(
    Archive, ArchiveUnfit,
    ::testing::Values(Unfit{"Settings1100", {"--settings-len", "1100"},
                            "Settings of 1100 registers cannot be copied whole: the board carries at most 1000"},
                      Unfit{"Records300", {"--record-len", "300"},
                            "Records of 300 registers cannot be copied: the archive takes at most 255"}),
    [](const ::testing::TestParamInfo<Unfit>& i) { return std::string(i.param.name); });

// A stick plugged while the board still looks for its SU: the archive
// process asks for the export before the poller can read the request, and
// the poller, with no settings read yet, says no long after the archive
// process stopped waiting for an answer. The stick is asked for again, as
// for a denial in time, and exported once the settings are in.
TEST_F(Archive, StickPluggedBeforeTheSuIsFoundIsExportedOnceTheSettingsAreRead) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    start(plain_su({}));
    ASSERT_TRUE(wait_out("Archive daemon started...\n")) << diag();
    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_TRUE(wait_out("USB was mounted\n")) << diag();
    ASSERT_EQ(out().find("device found"), std::string::npos) << "the SU was found before the request: " << diag();

    ASSERT_TRUE(export_ended()) << joined(id_values(2)) << diag();
    EXPECT_TRUE(rising_progress(id_values(2), {100, 102})) << joined(id_values(2));
    EXPECT_EQ(zt::read_file(export_file()), header_line() + settings_text(kN) + ".:" + su_->records_text(0, 3) + "..");
}

// An SU replaced by one with half the record length: what the board kept for
// the first is neither served nor exported as records of the second, however
// its size divides, and goes at the next fetch as a misfit does.
TEST_F(Archive, RecordsOfAReplacedSuAreNeitherServedNorExportedAsTheNewOnes) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    start(plain_su({"--record-len", "52", "--records", "5"}));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 5); }, 30000)) << diag();
    EXPECT_EQ(arch("record_len"), "52\n");

    const int runs_before = writer_runs(*su_);
    ASSERT_TRUE(su_->command("replace 26"));
    // 1040 bytes would pass for ten records of 26 registers.
    ASSERT_TRUE(zt::eventually([&] { return describe(2) == Description{4, 0, 104}; }, 30000)) << diag();
    EXPECT_TRUE(read_refused(2, 0, 1));
    EXPECT_EQ(search({24, 3, 5, 14, 7, 0}), (Found{0, 0}));

    // The settings block an export carries is the new SU's once the writer has run for it.
    ASSERT_TRUE(zt::eventually([&] { return writer_runs(*su_) > runs_before; }, 30000)) << diag();
    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_TRUE(export_ended()) << joined(id_values(2)) << diag();
    EXPECT_TRUE(rising_progress(id_values(2), {100, 102})) << joined(id_values(2));
    EXPECT_EQ(zt::read_file(export_file()), header_line() + settings_text(kN) + ".:" + ".") << "no measurements";

    ASSERT_TRUE(su_->command("record 2"));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 2); }, 40000)) << diag();
    EXPECT_NE(out().find("File 'zrn_arch' - size error: file_size 1040\n"), std::string::npos) << diag();
    EXPECT_EQ(arch("record_len"), "26\n");
    EXPECT_TRUE(zt::eventually([&] { return describe(2) == Description{4, 2, 104}; }, 10000));
}

// The board killed while its archive process writes onto a stick: the poller
// and the archive process end with it, nobody is left behind polling or
// holding the stick.
TEST_F(Archive, BoardKilledMidExportTakesItsPollerAndArchiveProcessWithIt) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    pid_t poller_pid = -1, archive_pid = -1;
    ASSERT_NO_FATAL_FAILURE(export_under_way(sticks, {}, poller_pid, archive_pid));

    ASSERT_EQ(kill(board_->pid(), SIGKILL), 0);
    EXPECT_TRUE(zt::eventually([&] { return gone(poller_pid); }, 10000)) << "the poller ended with the board";
    EXPECT_TRUE(zt::eventually([&] { return gone(archive_pid); }, 10000))
        << "the archive process ended with its poller";
}

// Entries of a directory; 0 for one that is not there.
size_t entries(const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// The stick asked for is pulled out, and unmounted, before the poller's
// confirmation reaches the archive process, while a second stick is in. The
// poller is held stopped from the mount to the unmount, so the confirmation
// comes late every time. The export fails as any failed export does, and
// nothing lands in the board's own /mnt/tmp, on flash.
TEST_F(Archive, StickPulledBeforeItsExportFailsTheExportAndNothingLandsOnFlash) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    ASSERT_TRUE(sticks.plug("sdc"));  // present from the start: known, never served
    std::vector<std::string> more = kFixedClock;
    more.insert(more.end(), {"--end-hold", "2"});
    start(archive_su(more));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 40); }, 30000)) << diag();
    ASSERT_TRUE(wait_out("Archive daemon started..."));
    const pid_t poller_pid = poller();
    ASSERT_GT(poller_pid, 0);
    ASSERT_EQ(kill(poller_pid, SIGSTOP), 0);
    ASSERT_TRUE(stopped(poller_pid));

    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_TRUE(zt::eventually([&] { return sticks.mounted() == "sdb"; }, 10000)) << diag();
    ASSERT_TRUE(sticks.pull("sdb"));
    ASSERT_TRUE(zt::eventually([&] { return sticks.mounts().empty(); }, 10000)) << diag();
    ASSERT_EQ(root_.calls("umount").size(), 1u);
    ASSERT_EQ(kill(poller_pid, SIGCONT), 0);

    ASSERT_TRUE(export_ended()) << joined(id_values(2)) << diag();
    EXPECT_EQ(id_values(2), (std::vector<unsigned>{101, 104, 102})) << joined(id_values(2));
    EXPECT_EQ(entries(root_.path("mnt/tmp")), 0u) << "written on the board's flash";
    EXPECT_TRUE(sticks.mounts().empty());
    EXPECT_EQ(entries(sticks.content("sdb")), 0u);
    EXPECT_FALSE(zt::exists(sticks.content("sdc"))) << "the stick present from the start was never mounted";
}

// The archive process killed in the middle of an export leaves its stick
// mounted. The poller fails that export and starts a new archive process,
// which unmounts what the mount table shows before anything else: the next
// stick is mounted on the board's directory, never over the old mount.
TEST_F(Archive, ArchiveProcessKilledMidExportIsFollowedByOneThatUnmountsFirst) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    pid_t poller_pid = -1, archive_pid = -1;
    ASSERT_NO_FATAL_FAILURE(export_under_way(sticks, kFixedClock, poller_pid, archive_pid));
    ASSERT_EQ(sticks.mounts(), std::vector<std::string>{"sdb"});

    const size_t at_kill = out().size();
    ASSERT_EQ(kill(archive_pid, SIGKILL), 0);
    ASSERT_TRUE(zt::eventually([&] { return zt::count_of(out(), "Archive daemon started...") == 2; }, 60000))
        << diag();
    const std::string umount = "Command:  umount " + root_.path("mnt/tmp");
    EXPECT_EQ(zt::count_of(out().substr(at_kill), umount), 1) << out().substr(at_kill);
    EXPECT_TRUE(sticks.mounts().empty()) << "the old mount is off";
    EXPECT_EQ(entries(root_.path("mnt/tmp")), 0u);
    // The export cut short is told as any failed export.
    const std::vector<unsigned> told = id_values(2);
    ASSERT_GE(told.size(), 2u);
    EXPECT_EQ(std::vector<unsigned>(told.end() - 2, told.end()), (std::vector<unsigned>{104, 102})) << joined(told);

    // The next stick: mounted on the board's directory alone, exported, released.
    ASSERT_TRUE(sticks.plug("sdc"));
    ASSERT_TRUE(zt::eventually([&] { return sticks.mounted() == "sdc"; }, 10000)) << diag();
    EXPECT_EQ(sticks.mounts(), std::vector<std::string>{"sdc"}) << "never two mounts on mnt/tmp";
    ASSERT_TRUE(zt::eventually([&] {
        const auto s = id_values(2);
        return s.size() > told.size() && s.back() == 102;
    }, 40000)) << joined(id_values(2)) << diag();
    const std::string after = out().substr(at_kill);
    const size_t mount_sdc = after.find("Command:  mount -t auto " + root_.path("dev/sdc"));
    ASSERT_NE(mount_sdc, std::string::npos) << after;
    EXPECT_LT(after.find(umount), mount_sdc) << "unmounted before the next mount";
    char name[64];
    snprintf(name, sizeof name, "/VEL/KYCT_%u/CKB_%u/CY_VEL02M_05-03-2024_14-07.arh", kWellPad, kWell);
    EXPECT_TRUE(zt::exists(sticks.content("sdc") + name));

    // Still in, sdc is mounted again (not served again). sdb, in since before
    // this archive process began and never mounted by it, is pulled: sdc stays.
    ASSERT_TRUE(zt::eventually([&] { return sticks.mounts() == std::vector<std::string>{"sdc"}; }, 10000)) << diag();
    const size_t umounts = root_.calls("umount").size();
    ASSERT_TRUE(sticks.pull("sdb"));
    ASSERT_TRUE(sticks.scans_seen(3, 10000)) << diag();
    EXPECT_EQ(root_.calls("umount").size(), umounts) << "no unmount for a stick never mounted";
    EXPECT_EQ(sticks.mounts(), std::vector<std::string>{"sdc"});
    ASSERT_TRUE(sticks.pull("sdc"));
    ASSERT_TRUE(zt::eventually([&] { return sticks.mounts().empty(); }, 10000)) << diag();
    EXPECT_EQ(entries(root_.path("mnt/tmp")), 0u) << "nothing on flash";
}

TEST_F(Archive, PollerKilledWhileFetchingLeavesWholeRecordsAndLosesNoneItHadWritten) {
    start(archive_su({"--capacity", "300", "--ring-start", "280", "--fast-len", "0"}));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 40); }, 30000)) << diag();

    std::vector<std::string> before_kill;
    std::vector<pid_t> killed;
    int mid_fetch = 0;
    for (int round = 0; round < 3; ++round) {
        const size_t asked = su_->requests().size();
        ASSERT_TRUE(su_->command("record 30"));
        // The moment a record is asked for, the fetch is under way.
        const auto fetching = [&] {
            const auto all = su_->requests();
            for (size_t i = asked; i < all.size(); ++i)
                if (all[i].bytes.size() == 12 && all[i].bytes[1] == 0x14 && all[i].bytes[8] == 0 && all[i].bytes[9] == kR)
                    return true;
            return false;
        };
        ASSERT_TRUE(zt::eventually(fetching, 25000)) << diag();
        const pid_t p = poller();
        ASSERT_GT(p, 0);
        before_kill.push_back(arch("zrn_arch"));
        ASSERT_EQ(kill(p, SIGKILL), 0);
        killed.push_back(p);
        // Killed between its first record request and its acknowledgement?
        const auto all = su_->requests();
        size_t last_record = 0, last_ack = 0;
        for (size_t i = asked; i < all.size(); ++i) {
            const auto& b = all[i].bytes;
            if (b.size() == 12 && b[1] == 0x14 && b[8] == 0 && b[9] == kR) last_record = i;
            if (b.size() == 8 && b[1] == 0x16 && b[2] == 0 && b[3] == 3) last_ack = i;
        }
        mid_fetch += last_ack < last_record;
        ASSERT_TRUE(zt::eventually([&] {
            const pid_t q = poller();
            return q > 0 && std::find(killed.begin(), killed.end(), q) == killed.end();
        }, 20000)) << diag();
    }
    EXPECT_GE(mid_fetch, 1) << "no kill fell inside a fetch";

    // The last poller fetches the newest records.
    ASSERT_TRUE(su_->command("record 3"));
    const size_t made = su_->records().size();
    ASSERT_TRUE(zt::eventually([&] {
        const std::string a = arch("zrn_arch");
        const std::string tail = su_->records_text(made - 3, made);
        return a.size() >= tail.size() && a.compare(a.size() - tail.size(), tail.size(), tail) == 0;
    }, 30000)) << diag();

    const std::string now = arch("zrn_arch");
    ASSERT_EQ(now.size() % kRecordChars, 0u) << "whole records only";
    for (size_t k = 0; k < before_kill.size(); ++k)
        EXPECT_EQ(now.compare(0, before_kill[k].size(), before_kill[k]), 0) << "what was there before kill " << k;
    const auto su_records = su_->records();
    const std::set<std::string> known(su_records.begin(), su_records.end());
    for (size_t at = 0; at < now.size(); at += kRecordChars)
        EXPECT_TRUE(known.count(now.substr(at, kRecordChars))) << "record " << at / kRecordChars << " is none of the SU's";
}

// An archive kept from before lengths were noted, written with another
// record length, met by an SU with nothing new to offer: the writer does not
// fetch, yet nothing of that archive is served or exported as this SU's, and
// the next fetch deletes it as a misfit.
TEST_F(Archive, UnnotedArchiveOfAnotherLengthIsNeitherServedNorExportedBeforeTheNextFetch) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    const std::string foreign = zf::seed_records(30, 52);  // 6240 characters: sixty records of 26 to the eye
    seed("zrn_arch", foreign);
    start(plain_su({"--records", "0"}));
    ASSERT_TRUE(zt::eventually([&] { return writer_runs(*su_) >= 1 && describe(1) == Description{4, kN - 20, 4}; }, 40000))
        << diag();
    EXPECT_EQ(describe(2), (Description{4, 0, kRecordChars}));
    EXPECT_TRUE(read_refused(2, 0, 1));
    ASSERT_EQ(arch("zrn_arch"), foreign) << "no fetch, no judgement by the size rule";

    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_TRUE(export_ended()) << joined(id_values(2)) << diag();
    EXPECT_EQ(zt::read_file(export_file()), header_line() + settings_text(kN) + ".:" + ".") << "no measurements";

    ASSERT_TRUE(su_->command("record 2"));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 2); }, 40000)) << diag();
    EXPECT_NE(out().find("File 'zrn_arch' - size error: file_size 6240\n"), std::string::npos) << diag();
    EXPECT_EQ(arch("record_len"), "26\n");
}

// Records longer than one reply carries (its byte count wraps): what comes is
// a piece of a record, never stored or acknowledged as one, and said once.
TEST_F(Archive, RecordsLongerThanAReplyCarriesAreNeitherStoredNorAcknowledged) {
    start(plain_su({"--record-len", "129"}));
    ASSERT_TRUE(wait_out("Records of 129 registers arrive cut short", 40000)) << diag();
    const int runs = writer_runs(*su_);
    ASSERT_TRUE(zt::eventually([&] { return writer_runs(*su_) >= runs + 2; }, 40000)) << diag();
    const auto acks = id_values(3);
    ASSERT_FALSE(acks.empty());
    EXPECT_TRUE(std::all_of(acks.begin(), acks.end(), [](unsigned v) { return v == 0; })) << joined(acks);
    EXPECT_EQ(arch("zrn_arch"), "");
    EXPECT_EQ(count_of(out(), "Records of 129 registers arrive cut short"), 1);
}

}  // namespace
