// The full walk against the real board, run by hand (it takes about twenty
// minutes, so CI runs the in-process walk, faults.FlashWalk, instead):
//
//   tests/guard.sh build/release/bin/zrn_fault_tests --gtest_also_run_disabled_tests
//       --gtest_filter='Board/BoardWalk.*'   (one line)
//
// The board starts on the simulated well pad once per call kind and error,
// with libzrn_failat.so failing that call on the files of one durable path:
// a writer run, an export, a log set-aside. (The board makes a settings file
// only when one is read and missing, which none of these runs does: the
// settings write is walked in process, by faults.FlashWalk.)
// After each it prints a row (call site, error, outcome) and checks what
// must hold whatever failed: nothing the SU was told was taken is missing or
// stored twice, no export that failed is told a success, and the board
// serves SCADA reads again.
#include <cstdio>

#include "archive_pad.h"

namespace {

using namespace zf;

const std::array<const char*, 3> kErrors = {"EIO", "ENOSPC", "EROFS"};

std::vector<std::string> failing(const std::string& rule, const std::string& report) {
    return {"LD_PRELOAD=" + std::string(ZRN_BIN_DIR) + "/libzrn_failat.so", "ZRN_FAIL_AT=" + rule,
            "ZRN_FAIL_PROGRAM=zrn_board", "ZRN_FAIL_REPORT=" + report, "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// One case's outcome, as the table shows it.
struct Row {
    std::string site, rule;
    bool failed_call = false;  // the preload did fail a call
    std::string told;          // what the SU was told
    bool serving = false;
    bool recovered = false;
};

std::vector<Row>& table() {
    static std::vector<Row> rows;
    return rows;
}

void print_table() {
    printf("\n%-14s %-34s %-6s %-28s %-8s %s\n", "site", "call:path:n:error", "hit", "told", "serving", "recovered");
    for (const Row& r : table())
        printf("%-14s %-34s %-6s %-28s %-8s %s\n", r.site.c_str(), r.rule.c_str(), r.failed_call ? "yes" : "no",
               r.told.c_str(), r.serving ? "yes" : "NO", r.recovered ? "yes" : "NO");
}

struct Case {
    const char* site;
    const char* call;
    const char* err;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.site << " " << c.call << " " << c.err; }

std::vector<Case> cases() {
    std::vector<Case> all;
    const std::vector<std::pair<const char*, std::vector<const char*>>> sites = {
        {"writer", {"write", "fsync", "ftruncate", "open", "close"}},
        {"export", {"write", "fsync", "open", "close"}},
        {"log set-aside", {"write", "fsync", "rename", "link", "open"}},
    };
    for (const auto& [site, calls] : sites)
        for (const char* call : calls)
            for (const char* err : kErrors) all.push_back({site, call, err});
    return all;
}

class BoardWalk : public ArchivePad, public ::testing::WithParamInterface<Case> {
protected:
    static void TearDownTestSuite() { print_table(); }

    std::string report() const { return root_.path("failat.log"); }
    bool hit() const { return zt::read_file(report()).find(" failed") != std::string::npos; }
    bool board_alive() const {
        const char st = proc_stat(board_->pid()).state;
        return st != 0 && st != 'Z' && st != 'X';
    }
    bool serving_again() const { return serving(7, 3, 544, su_values(3, 544, 2), 20000); }
};

TEST_P(BoardWalk, DISABLED_OneFailedCall) {
    const Case c = GetParam();
    const std::string site = c.site;
    Row row{site, "", false, "", false, false};
    if (site == "writer") {
        // The first run's append of the SU's 40 records.
        row.rule = std::string(c.call) + ":ARCHIVES/zrn_arch:1:" + c.err;
        start(archive_su({"--fast-len", "0"}), {}, failing(row.rule, report()));
        row.recovered = zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 40); }, 40000);
        zt::eventually([&] { return !id_values(3).empty() && id_values(3).back() > 0; }, 20000);
        std::vector<unsigned> taken;
        for (unsigned v : id_values(3))
            if (v > 0) taken.push_back(v);
        row.told = "acks " + joined(id_values(3));
        EXPECT_EQ(taken, std::vector<unsigned>{40}) << row.rule << ": each record acknowledged once";
        EXPECT_TRUE(row.recovered) << row.rule << "\n" << diag();
    } else if (site == "export") {
        zt::UsbSticks sticks(root_);
        ASSERT_TRUE(sticks.ok());
        std::vector<std::string> more = kFixedClock;
        more.insert(more.end(), {"--end-hold", "2"});
        row.rule = std::string(c.call) + ":.arh:1+:" + c.err;
        start(archive_su(more), {}, failing(row.rule, report()));
        ASSERT_TRUE(zt::eventually([&] { return arch("fast_arch") == su_->fast_text(); }, 40000)) << diag();
        ASSERT_TRUE(sticks.plug("sdb"));
        const bool ended = export_ended();
        const auto s = id_values(2);
        const bool failed = std::find(s.begin(), s.end(), 104u) != s.end();
        row.told = !ended ? "no end" : failed ? "104 102 (failed)" : "102 (success)";
        EXPECT_TRUE(ended) << row.rule;
        if (hit()) {
            EXPECT_TRUE(failed) << row.rule << ": a failed export told a success";
        }
        row.recovered = ended;
    } else if (site == "log set-aside") {
        std::string text;
        for (int line = 0; text.size() < 5200000; ++line) {
            char l[64];
            snprintf(l, sizeof l, "filler line %07d of an old log, written before the start\n", line);
            text += l;
        }
        zt::write_file(log_path(), text);
        row.rule = std::string(c.call) + ":SYS_LOGS:1:" + c.err;
        start(online_su(), {}, failing(row.rule, report()));
        // Every line of the full log is still there: in the log or in a copy.
        row.recovered = zt::eventually([&] {
            for (const auto& e : fs::directory_iterator(root_.app() + "SYS_LOGS"))
                if (e.path().extension() == ".gz") return true;
            return false;
        }, 60000);
        bool kept = zt::read_file(log_path()).compare(0, text.size(), text) == 0;
        for (const auto& e : fs::directory_iterator(root_.app() + "SYS_LOGS"))
            if (e.path().extension() == ".log" && e.path().filename().string().size() > 11)
                kept = kept || zt::read_file(e.path().string()).compare(0, text.size(), text) == 0;
        row.told = row.recovered ? "set aside, compressed" : kept ? "log kept whole" : "LOST";
        EXPECT_TRUE(row.recovered || kept) << row.rule << ": the full log is neither kept nor copied";
    }
    row.failed_call = hit();
    row.serving = zt::eventually([&] { return board_alive() && serving_again(); }, 1000);
    EXPECT_TRUE(row.serving) << row.rule << "\n" << diag();
    table().push_back(row);
}

INSTANTIATE_TEST_SUITE_P(Board, BoardWalk, ::testing::ValuesIn(cases()), [](const ::testing::TestParamInfo<Case>& i) {
    std::string name = std::string(i.param.site) + "_" + i.param.call + "_" + i.param.err;
    for (char& ch : name)
        if (ch == ' ' || ch == '-') ch = '_';
    return name;
});

}  // namespace
