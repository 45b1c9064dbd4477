// The fault walk: every write, fsync, ftruncate, rename, link, open and close
// that the board's durable paths make, failed one at a time with EIO, ENOSPC
// and EROFS (libzrn_failat.so, preloaded), through the real code of the
// writer's append, the rotation, the fast-archive commit, a settings write
// and a log set-aside. Each case runs in a child of its own (a settings
// write that fails ends its process, as on the board); after each the files
// are looked at: nothing acknowledged is missing, nothing stored twice,
// nothing said to have succeeded that did not, the failure said once, and a
// run with the calls succeeding again recovers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/archive_files.h"
#include "base/event_log.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "base/settings_file.h"
#include "jobs/poller/archive_writer.h"
#include "jobs/poller/poller_process.h"

namespace fs = std::filesystem;

namespace {

using Arm = void (*)(const char*);
using Count = long (*)();
Arm g_arm = nullptr;
Count g_count = nullptr;

constexpr int R = 8;  // registers a record
constexpr uint64_t RECORD_BYTES = 4 * R;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Record k of the SU as the archive holds it (register 0 stored as 0).
std::vector<uint8_t> su_record(int k) {
    std::vector<uint8_t> raw(2 * R, 0);
    for (int w = 1; w < R; ++w) {
        raw[2 * w] = static_cast<uint8_t>(k >> 8);
        raw[2 * w + 1] = static_cast<uint8_t>(k + w);
    }
    return raw;
}
std::string record_text(int k) {
    std::string t(4 * R + 2, '\0');
    usbTRANSFORM2(su_record(k).data(), t.data(), R);
    t.resize(4 * R);
    return t;
}
std::string records_text(int from, int to) {
    std::string t;
    for (int k = from; k < to; ++k) t += record_text(k);
    return t;
}

// The outcome of one child: its exit status (0 when it says it succeeded)
// and what it printed.
struct Outcome {
    int status = -1;
    std::string out;
};

Outcome in_child(const std::string& dir, const std::string& fault, const std::function<bool()>& body) {
    const std::string out_path = dir + "child.out";
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (freopen(out_path.c_str(), "w", stdout) == nullptr) _exit(3);
        home = dir;
        g_arm(fault.c_str());
        const bool ok = body();
        g_arm("");
        fflush(stdout);
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    Outcome o;
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    o.out = read_all(out_path);
    return o;
}

// How many matching calls a clean run makes, so that n walks all of them.
long calls_made(const std::string& dir, const std::string& call, const std::string& text,
                const std::function<void()>& setup, const std::function<bool()>& body) {
    setup();
    const std::string counted = dir + "count";
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        home = dir;
        g_arm((call + ":" + text + ":0:EIO").c_str());
        body();
        FILE* f = fopen(counted.c_str(), "w");
        fprintf(f, "%ld", g_count());
        fclose(f);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return std::stol(read_all(counted));
}

int lines_with(const std::string& text, const std::string& what) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
    return n;
}

const std::array<const char*, 3> ERRORS = {"EIO", "ENOSPC", "EROFS"};
const std::array<const char*, 7> CALLS = {"write", "fsync", "ftruncate", "rename", "link", "open", "close"};

struct Tally {
    int cases = 0;
    std::map<std::string, int> outcomes;  // "<site> <call> <outcome>" -> count
};

// One durable path: how to lay out its files, run it, and judge what it left.
struct Site {
    const char* name;
    const char* text;  // the path text the failed calls must match
    std::function<void(const std::string&)> setup;
    std::function<bool()> body;
    // Judges the files after a run that said ok (or not); empty when sound.
    std::function<std::string(const std::string&, bool ok)> judge;
    // The calls whose failure leaves the data unknown on flash: a run in
    // which one of them failed must never say it succeeded.
    std::vector<std::string> vital;
};

class FlashWalk : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(g_arm, nullptr) << "libzrn_failat.so is not preloaded";
        dir_ = fs::temp_directory_path().string() + "/zrn_walk_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void fresh() {
        fs::remove_all(dir_);
        for (const char* d : {"ARCHIVES", "SETTINGS", "SYS_LOGS"}) fs::create_directories(dir_ + d);
    }

    // Every call of every kind the site makes, failed with every error, one at
    // a time; then the same run again with nothing failing.
    void walk(const Site& site) {
        Tally t;
        for (const char* call : CALLS) {
            const long total = calls_made(dir_, call, site.text, [&] { fresh(), site.setup(dir_); }, site.body);
            for (long n = 1; n <= total; ++n) {
                for (const char* err : ERRORS) {
                    fresh();
                    site.setup(dir_);
                    const std::string fault = std::string(call) + ":" + site.text + ":" + std::to_string(n) + ":" + err;
                    const Outcome o = in_child(dir_, fault, site.body);
                    const bool ok = o.status == 0;
                    const std::string bad = site.judge(dir_, ok);
                    EXPECT_EQ(bad, "") << site.name << " with " << fault << " (" << (ok ? "ok" : "failed") << ")\n" << o.out;
                    const bool vital = std::find(site.vital.begin(), site.vital.end(), call) != site.vital.end();
                    EXPECT_FALSE(vital && ok) << site.name << " with " << fault << " told a success\n" << o.out;
                    // Said as the failure lines say it, or as a settings file's
                    // own close error does before it ends the process.
                    const int said = lines_with(o.out, " failed: ") + lines_with(o.out, "Can not close");
                    // A failure that costs the data is said, and once.
                    if (vital) {
                        EXPECT_EQ(said, 1) << site.name << " with " << fault << " not said\n" << o.out;
                    }
                    EXPECT_LE(said, 1) << site.name << " with " << fault << " said it more than once\n" << o.out;
                    // Recovery: the same run with every call succeeding again.
                    const Outcome again = in_child(dir_, "", site.body);
                    EXPECT_EQ(again.status, 0) << site.name << " after " << fault << " did not recover\n" << again.out;
                    EXPECT_EQ(site.judge(dir_, true), "") << site.name << " after " << fault << ", recovered";
                    ++t.cases;
                    ++t.outcomes[std::string(site.name) + " " + call + " " + err + (ok ? " told ok" : " told failed")];
                }
            }
        }
        printf("%s: %d cases\n", site.name, t.cases);
        for (const auto& [what, n] : t.outcomes) printf("  %-60s %d\n", what.c_str(), n);
        EXPECT_GT(t.cases, 0);
    }

    std::string dir_;
};

// The writer's append: 3 records held, 4 offered (the first of them held
// already, as after an acknowledgement that was lost). Told ok means the SU
// is told the 4 were taken: then all of them are in the archive once.
TEST_F(FlashWalk, WriterAppendAcknowledgesOnlyRecordsOnFlash) {
    Site s{"append", "ARCHIVES",
           [](const std::string& d) {
               home = d;
               ASSERT_GE(archive_append(records_text(0, 3), RECORD_BYTES), 0);
           },
           [] {
               Poller poller;
               std::vector<uint8_t> raw;
               for (int k = 2; k < 6; ++k) {
                   const auto r = su_record(k);
                   raw.insert(raw.end(), r.begin(), r.end());
               }
               return store_records(poller, raw.data(), 4, R) >= 0;
           },
           [](const std::string& d, bool ok) -> std::string {
               const std::string held = read_all(d + "ARCHIVES/zrn_arch");
               if (held == records_text(0, 6)) return "";
               // Not acknowledged: the SU keeps 2..5; the archive must still
               // hold what was acknowledged before, and nothing twice.
               if (!ok && held == records_text(0, 3)) return "";
               return "archive holds " + std::to_string(held.size() / RECORD_BYTES) + " records: not the acknowledged ones once";
           },
           {"write", "fsync"}};
    walk(s);
}

// The rotation of a full zrn_arch: every record was acknowledged before it,
// so whatever fails, every one of them is still under one name or the other.
TEST_F(FlashWalk, RotationLosesNoRecord) {
    Site s{"rotate", "zrn_arch",
           [](const std::string& d) {
               home = d;
               ASSERT_GE(archive_append(records_text(0, 2), RECORD_BYTES), 0);
               ASSERT_TRUE(archive_rotate());
               ASSERT_GE(archive_append(records_text(2, 5), RECORD_BYTES), 0);
           },
           // As the writer does: only a zrn_arch that holds records rotates.
           [] { return archive_file_size(archive_path("zrn_arch")) == 0 || archive_rotate(); },
           [](const std::string& d, bool ok) -> std::string {
               const std::string old_arch = read_all(d + "ARCHIVES/old_zrn_arch");
               const std::string cur = read_all(d + "ARCHIVES/zrn_arch");
               // Rotated: the older generation goes, as it always does.
               if (old_arch == records_text(2, 5) && cur.empty()) return "";
               if (!ok && old_arch == records_text(0, 2) && cur == records_text(2, 5)) return "";
               return "old_zrn_arch " + std::to_string(old_arch.size()) + " bytes, zrn_arch " + std::to_string(cur.size());
           },
           {"rename", "fsync"}};
    walk(s);
}

// The fast-archive commit: fast_arch is the old copy or the new one, whole,
// and the new one whenever the commit said so.
TEST_F(FlashWalk, FastArchiveCommitReplacesWholeOrNotAtAll) {
    static const std::string OLD(2400, 'a');
    static const std::string NEW = records_text(0, 75);  // 2400 characters
    Site s{"fast archive", "fast_arch",
           [](const std::string& d) { std::ofstream(d + "ARCHIVES/fast_arch") << OLD; },
           [] {
               ArchiveFd tmp(fast_arch_begin());
               if (!tmp) return false;
               for (size_t at = 0; at < NEW.size(); at += 400)
                   if (!fast_arch_append(tmp.get(), {NEW.data() + at, std::min<size_t>(400, NEW.size() - at)})) return false;
               return fast_arch_commit(tmp);
           },
           [](const std::string& d, bool ok) -> std::string {
               const std::string now = read_all(d + "ARCHIVES/fast_arch");
               if (now == NEW) return "";
               if (!ok && now == OLD) return "";
               return "fast_arch is " + std::to_string(now.size()) + " bytes of neither copy";
           },
           {"write", "fsync", "rename"}};
    walk(s);
}

// A settings write: the file is the old version or the new one, whole. A
// write that fails ends the process (as the board's settings errors do), and
// never with the new version half there.
TEST_F(FlashWalk, SettingsWriteKeepsOneWholeVersion) {
    auto version = [](uint16_t v) {
        std::array<uint16_t, DESC_WORDS> values{};
        values.fill(v);
        return values;
    };
    Site s{"settings", "settings0",
           [&](const std::string& d) {
               home = d;
               auto v = version(7);
               SettingsWriteInFile(0, v.data(), DESC_WORDS, 0);
           },
           [&] {
               auto v = version(9);
               return SettingsWriteInFile(0, v.data(), DESC_WORDS, 0);
           },
           [&](const std::string& d, bool ok) -> std::string {
               home = d;
               std::array<uint16_t, DESC_WORDS> back{};
               FILE* f = fopen((d + "SETTINGS/settings0").c_str(), "r");
               if (f == nullptr) return "no settings file";
               settings_scan(f, 0, back.data(), DESC_WORDS);
               fclose(f);
               if (back == version(9)) return "";
               if (back == version(7)) return ok ? "told written, still the old version" : "";
               return "settings file is neither version whole";
           },
           {"fsync", "rename"}};
    walk(s);
}

// A log set aside by size and the older logs compressed: every line written
// to the logs is still there afterwards, in a log or in an archive.
std::string all_log_lines(const std::string& dir) {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir + "SYS_LOGS")) {
        const std::string p = e.path().string();
        if (p.ends_with(".log")) all += read_all(p);
        if (p.ends_with(".gz")) {
            gzFile z = gzopen(p.c_str(), "rb");
            char buf[4096];
            for (int n; z != nullptr && (n = gzread(z, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
            if (z != nullptr) gzclose(z);
        }
    }
    return all;
}

TEST_F(FlashWalk, LogSetAsideLosesNoLine) {
    Site s{"log set-aside", "SYS_LOGS",
           [](const std::string& d) {
               std::ofstream(d + "SYS_LOGS/" + log_month_name(time(nullptr))) << "line one\nline two\n";
               std::ofstream(d + "SYS_LOGS/cs0001.log") << "an older line\n";
           },
           [] {
               pid_t compressing = 0;
               FILE* f = CompressCurrentLogFile(home, compressing);
               if (compressing > 0) {
                   int st = 0;
                   waitpid(compressing, &st, 0);
               }
               if (f == nullptr) return false;
               fclose(f);
               return true;
           },
           [](const std::string& d, bool) -> std::string {
               const std::string all = all_log_lines(d);
               for (const char* line : {"line one\n", "line two\n", "an older line\n"})
                   if (all.find(line) == std::string::npos) return std::string("lost: ") + line;
               return "";
           },
           {}};
    walk(s);
}

}  // namespace

// The library is preloaded by this program itself: it starts itself again
// with it when it was not (ctest and the discovery alike run it bare).
int main(int argc, char** argv) {
    g_arm = reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "zrn_fail_arm"));
    g_count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "zrn_fail_count"));
    if (g_arm == nullptr && getenv("ZRN_WALK_REEXEC") == nullptr) {
        const std::string lib = fs::path(fs::read_symlink("/proc/self/exe")).parent_path().string() + "/libzrn_failat.so";
        setenv("LD_PRELOAD", lib.c_str(), 1);
        setenv("ZRN_WALK_REEXEC", "1", 1);
        execv("/proc/self/exe", argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
