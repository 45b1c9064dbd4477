// The power-cut campaign (bench/power_cuts.sh): many cuts on one long-running
// pad, each at a random instant or at a named point, the board started again
// on the flash after each, and every named point of the CI cuts in fresh pads
// besides. One line per cut goes to the table file; the test fails on any cut
// that lost, doubled or tore a record, left a file not whole, or kept the
// board from starting.
//
//   ZRN_CUTS=N          cuts on the long-running pad (default 200)
//   ZRN_CUT_TABLE=FILE  where the lines go (default: standard output only)
//   ZRN_CUT_SEED=S      the random choices' seed (default: the time)
#include <fstream>
#include <random>

#include "cut_cases.h"

namespace {

using namespace zc;

// Points a long-running pad reaches again and again; counts start anew with
// every start of the board, and its first writer run with records is the
// first append.
const std::vector<CutCase> kRecurring{
    {"append, written, not synced", "fsync:ARCHIVES/zrn_arch:1", Layout::Records},
    {"append, on flash, not acknowledged", "fsync:ARCHIVES/zrn_arch:1:after", Layout::Records},
    {"append, half written", "write:ARCHIVES/zrn_arch:1:half", Layout::Records},
    {"append, half on flash", "write:ARCHIVES/zrn_arch:1:half+sync", Layout::Records},
    {"fast archive, half fetched", "write:ARCHIVES/tmp_fast_arch:4:half+sync", Layout::Fast},
    {"fast archive, before the rename", "rename:ARCHIVES/fast_arch:1:before+sync", Layout::Fast},
    {"fast archive, renamed", "rename:ARCHIVES/fast_arch:1:after", Layout::Fast},
    {"export, half written", "write:.arh:3:half+sync", Layout::Export},
    {"export, later", "write:.arh:8:half", Layout::Export},
};

long env_long(const char* name, long fallback) {
    const char* v = getenv(name);
    return v != nullptr && *v != '\0' ? std::atol(v) : fallback;
}

class Campaign : public CutRun {
protected:
    void SetUp() override {
        ASSERT_TRUE(private_mount_namespace()) << "needs root";
        CutRun::SetUp();
        const char* t = getenv("ZRN_CUT_TABLE");
        if (t != nullptr) table_.open(t, std::ios::app);
    }
    void line(const Findings& f, const std::string& session) {
        char text[512];
        snprintf(text, sizeof text, "%-8s %-38s %7ld %7ld %7ld %4d %4d %4d %4d %4d %3d %6ld %6ld\n", session.c_str(),
                 f.point.c_str(), f.acked_at_cut, f.on_flash, f.after_restart, f.duplicates, f.torn, f.lost,
                 f.files_not_whole, f.restart_failed, f.fsck, f.clean_ms, f.restart_ms);
        printf("%s", text);
        if (!f.clean()) printf("%s", f.notes.c_str());
        fflush(stdout);
        if (table_.is_open()) {
            table_ << text;
            if (!f.clean()) table_ << "# " << f.notes;
            table_.flush();
        }
    }
    std::ofstream table_;
    int duplicates_on_flash_ = 0;
};

// Cuts on one pad that runs on: records every second or two, a new fast
// archive now and then, a stick plugged in and pulled out.
TEST_F(Campaign, OnALongRunningPad) {
    const long cuts = env_long("ZRN_CUTS", 200);
    std::mt19937 rng(static_cast<unsigned>(env_long("ZRN_CUT_SEED", time(nullptr))));
    lay_out(Layout::Export);
    ASSERT_FALSE(HasFatalFailure());
    start_board();
    clean_ms_ = until_serving();
    ASSERT_GT(clean_ms_, 0) << diag();
    ASSERT_TRUE(caught_up()) << diag();
    int bad = 0;
    for (long i = 0; i < cuts; ++i) {
        Findings f;
        f.clean_ms = clean_ms_;
        const bool random_instant = rng() % 2 == 0;
        const CutCase& c = kRecurring[rng() % kRecurring.size()];
        if (random_instant) {
            f.point = "random";
            // Records, a fast archive and an export under way, cut at any moment.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500 + rng() % 12000);
            if (rng() % 4 == 0) sticks_->plug("sdb");
            while (std::chrono::steady_clock::now() < until) {
                make_records(1 + static_cast<int>(rng() % 3));
                if (rng() % 5 == 0) su_command("fastbump");
                std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1500));
            }
            f.reached = true;
        } else {
            f.point = c.name;
            // The board running now carries no point: started again with it.
            kill(-board_->pid(), SIGKILL);
            board_.reset();
            start_board(c.point);
            // The point may come before the board serves (the first writer
            // run): that start is no failure.
            if (until_serving() < 0 && !point_reported()) {
                f.restart_failed = 1;
                f.note("no start\n" + diag());
            }
            if (c.setup == Layout::Fast) su_command("fastbump");
            if (c.setup == Layout::Export) {
                // A stick there when the archive process starts is one it
                // found, not one plugged in: out and in again once it looks.
                sticks_->scans_seen(3, 20000);
                sticks_->pull("sdb");
                sticks_->scans_seen(3, 20000);
                sticks_->plug("sdb");
            }
            make_records(1 + static_cast<int>(rng() % 3));
            f.reached = stopped_at_point(30000) > 0;
            if (!f.reached) f.note(std::string("not reached: ") + c.point);
        }
        const int dup_before = duplicates_on_flash_;
        if (!cut_and_check(f)) {
            line(f, "long");
            ++bad;
            break;
        }
        // Duplicates stay on flash once made: only new ones count for this cut.
        duplicates_on_flash_ = f.duplicates;
        f.duplicates -= dup_before;
        const bool serving = restart_and_check(f);
        line(f, "long");
        bad += !f.clean() && f.reached;
        if (!serving) break;
    }
    // At the end the archive holds every record the SU made, once, in order.
    Findings end;
    end.point = "end of the long run";
    end.reached = true;
    if (!make_records(1) || !caught_up()) {
        end.restart_failed = 1;
        end.note("did not catch up\n" + diag());
    } else {
        check_caught_up(end);
    }
    line(end, "long");
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(end.clean()) << describe_findings(end);
}

// Every named point of the CI cuts, each in a fresh pad.
class CampaignPoint : public Campaign, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CampaignPoint, Fresh) {
    const Findings f = run_case(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    line(f, "fresh");
    EXPECT_TRUE(f.clean()) << describe_findings(f);
}

INSTANTIATE_TEST_SUITE_P(At, CampaignPoint, ::testing::ValuesIn(named_points()),
                         [](const ::testing::TestParamInfo<CutCase>& p) { return std::string(p.param.name); });

}  // namespace
