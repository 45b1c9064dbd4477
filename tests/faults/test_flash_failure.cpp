// Flash that fails a call, against the real board (libzrn_failat.so
// preloaded into it): an fsync of the measurement archive that fails in a
// writer run with new records. The records may not be on flash, so the SU
// must not be told they were taken; the board says so once and keeps
// serving, and the next run, the calls succeeding again, copies them once.
// An export whose file cannot be closed is not told the SU as a success.
#include "archive_pad.h"

namespace {

using namespace zf;

// The board with the failure preload armed by `rule` (ZRN_FAIL_AT), the
// matching calls listed in `report`.
std::vector<std::string> failing(const std::string& rule, const std::string& report) {
    return {"LD_PRELOAD=" + std::string(ZRN_BIN_DIR) + "/libzrn_failat.so", "ZRN_FAIL_AT=" + rule,
            "ZRN_FAIL_PROGRAM=zrn_board", "ZRN_FAIL_REPORT=" + report,
            // A sanitized board loads its runtime after the preload.
            "ASAN_OPTIONS=verify_asan_link_order=0"};
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The failure preload is built for this machine's programs only: an emulated
// board (the armhf programs under qemu-arm) would run without it and never
// meet the failure. The same code is walked call by call in faults.FlashWalk.
class FlashFailure : public ArchivePad {
protected:
    void SetUp() override {
        if (zt::emulated()) GTEST_SKIP() << "the failure preload is not built for the emulated programs";
        ArchivePad::SetUp();
    }
};

TEST_F(FlashFailure, AFailedFsyncOfTheArchiveIsNotAcknowledgedAndTheNextRunCopiesTheRecordsOnce) {
    const std::string report = root_.path("failat.log");
    // The first fsync of zrn_arch is the first run's 40 records; the second
    // is the run that brings the next 5.
    start(archive_su({"--fast-len", "0"}), {}, failing("fsync:ARCHIVES/zrn_arch:2:EIO", report));
    ASSERT_TRUE(zt::eventually([&] { return id_values(3) == std::vector<unsigned>{40}; }, 30000)) << diag();
    const size_t acked_40 = id_writes(3).back().first;

    ASSERT_TRUE(su_->command("record 5"));
    ASSERT_TRUE(zt::eventually([&] { return zt::read_file(report).find(" 2 failed") != std::string::npos; }, 30000))
        << zt::read_file(report) << diag();
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 45); }, 40000))
        << arch("zrn_arch").size() << " bytes\n" << diag();
    std::vector<std::pair<size_t, unsigned>> taken;
    ASSERT_TRUE(zt::eventually([&] {
        taken.clear();
        for (const auto& w : id_writes(3))
            if (w.second > 0) taken.push_back(w);
        return taken.size() >= 2;
    }, 20000)) << joined(id_values(3)) << diag();

    // Nothing but the two counts, and the 5 in a run after the one whose
    // fsync failed: that run fetched the records first, so a writer run
    // must start between that fetch and the acknowledgement.
    ASSERT_EQ(taken.size(), 2u) << joined(id_values(3));
    EXPECT_EQ(taken[1].second, 5u);
    const auto all = su_->requests();
    const auto record_fetch = [&](size_t i) {
        const auto& b = all[i].bytes;
        return b.size() == 12 && b[1] == 0x14 && b[8] == 0 && b[9] == kR;
    };
    const auto run_start = [&](size_t i) {
        const auto& b = all[i].bytes;
        return b.size() == 12 && b[1] == 0x14 && b[4] == 1 && b[5] == 0 && b[6] == 0 && b[7] == 0;
    };
    size_t failed_fetch = acked_40 + 1;
    while (failed_fetch < all.size() && !record_fetch(failed_fetch)) ++failed_fetch;
    ASSERT_LT(failed_fetch, taken[1].first);
    bool new_run = false;
    for (size_t i = failed_fetch; i < taken[1].first; ++i) new_run = new_run || run_start(i);
    EXPECT_TRUE(new_run) << "the run whose fsync failed told the SU its 5 records were taken";

    // Said once, on standard output and in the log, with the system's text.
    const std::string said = "zrn_arch failed: Input/output error";
    EXPECT_EQ(occurrences(out(), said), 1u) << out();
    EXPECT_EQ(occurrences(log(), said), 1u) << log();
    EXPECT_TRUE(serving(7, 3, 544, su_values(3, 544, 2))) << diag();
}

// Every close of the export file fails (the stick's medium refuses what
// was buffered): the export is failed as any failed export, 104 then 102,
// and the board polls on.
TEST_F(FlashFailure, AnExportFileThatCannotBeClosedIsNoSuccess) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    const std::string report = root_.path("failat.log");
    std::vector<std::string> more = kFixedClock;
    more.insert(more.end(), {"--end-hold", "2"});
    start(archive_su(more), {}, failing("close:.arh:1+:EIO", report));
    ASSERT_TRUE(zt::eventually([&] { return arch("fast_arch") == su_->fast_text(); }, 40000)) << diag();
    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_TRUE(export_ended()) << joined(id_values(2)) << diag();
    EXPECT_NE(zt::read_file(report).find(" 1 failed"), std::string::npos) << zt::read_file(report);
    const auto status = id_values(2);
    EXPECT_TRUE(rising_progress(status, {104, 102})) << joined(status);
    const size_t ended = id_writes(2).back().first;
    EXPECT_TRUE(zt::eventually([&] { return polls_after(ended) >= 3; }, 30000)) << diag();
}

}  // namespace
