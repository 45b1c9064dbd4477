// The unit's status line as the board process keeps it once a pass: sent
// only when its text changes, nothing built, allocated or asked of the
// system on a pass that finds its inputs as they were, the archive recounted
// at most every ten seconds of the pass's clock, and the last export read
// once, when its end arrives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "base/archive_messages.h"
#include "base/last_export.h"
#include "base/register_map.h"
#include "datagram_sink.h"
#include "jobs/board/board_process.h"
#include "jobs/board/board_status.h"
#include "scoped_home.h"
#include "text.h"
#include "unit_root.h"

// Heap allocations made while counting is on. ASan keeps its own operator
// new, which counts nothing here: the allocation test is skipped there.
#if defined(__SANITIZE_ADDRESS__)
#define ZRN_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZRN_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef ZRN_COUNTS_ALLOCATIONS
#define ZRN_COUNTS_ALLOCATIONS 1
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

#if ZRN_COUNTS_ALLOCATIONS
void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// g++ takes the free of what this very operator new took from malloc for a
// mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace {

namespace fs = std::filesystem;

constexpr time_t kT0 = 1710505800;
constexpr int kR = 26;

class BoardStatus : public ::testing::Test {
protected:
    void SetUp() override {
        zt::unit_root();
        dir_ = zt::unit_root().path("status/");
        fs::remove_all(dir_);
        home_ = std::make_unique<zt::ScopedHome>(dir_, std::initializer_list<const char*>{"ARCHIVES"});
        zt::write_file(dir_ + "ARCHIVES/record_len", std::to_string(kR) + "\n");
        records(2);
        forget_last_export();
        sink_ = std::make_unique<zt::DatagramSink>(zt::unit_root().path("status-notify"));
        ASSERT_TRUE(sink_->bound());
        setenv("NOTIFY_SOCKET", sink_->path().c_str(), 1);
        init_regs();
        DataRegs[DW_CONNECTION] = 1;
        DataRegs[DW_STATUS] = 0;
        DataRegs[DW_SU_ADDRESS] = 7;
        DataRegs[DW_SU_TYPE] = 3;
        DataRegs[DW_RECORD_LEN] = kR;
        DataRegs[DW_ARCHIVE_STATUS] = 0;
        board_.serial_port_slave = 99;  // open, never used here
        board_.old_asu_data_rate = 4;
    }
    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        forget_last_export();
        init_regs();
    }

    void records(int n) const { zt::write_file(dir_ + "ARCHIVES/zrn_arch", std::string(4u * kR * static_cast<unsigned>(n), '0')); }
    std::vector<std::string> sent() { return sink_->with("STATUS="); }
    std::string last() {
        const auto s = sent();
        return s.empty() ? "" : s.back();
    }

    std::string dir_;
    std::unique_ptr<zt::ScopedHome> home_;
    std::unique_ptr<zt::DatagramSink> sink_;
    BoardProcess board_;
};

TEST_F(BoardStatus, PassesThatChangeNothingAllocateAndSendNothing) {
    if (!ZRN_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizer's own operator new counts nothing";
    status_job(board_, kT0);
    ASSERT_EQ(last(), "STATUS=SU 7 online, type 3; SCADA 19200 Bd; records 2 held; no export");
    g_allocations = 0;
    g_counting = true;
    for (time_t t = kT0; t < kT0 + 10; ++t)
        for (int pass = 0; pass < 500; ++pass) status_job(board_, t);
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0) << "heap allocations in 5000 passes";
    EXPECT_EQ(sent().size(), 1u);

    // The very next change is sent, once.
    DataRegs[DW_CONNECTION] = 0;
    for (int pass = 0; pass < 3; ++pass) status_job(board_, kT0 + 11);
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(last(), "STATUS=SU 7 lost, searching; SCADA 19200 Bd; records 2 held; no export");
}

// Steps of (pass time, records on flash before it, SU address, what the line says).
struct Step {
    time_t at;
    int held;
    uint16_t address;
    const char* shows;
};

TEST_F(BoardStatus, RecordsAreRecountedAtMostEveryTenSecondsAndWhenTheSuChanges) {
    const Step steps[] = {
        {kT0, 2, 7, "records 2 held"},
        {kT0 + 9, 5, 7, "records 2 held"},       // grown, not counted yet
        {kT0 + 10, 5, 7, "records 5 held"},      // ten seconds on
        {kT0 + 15, 6, 7, "records 5 held"},
        {kT0 + 16, 6, 9, "records 6 held"},      // another SU: at once
        {kT0 + 5, 7, 9, "records 7 held"},       // clock set back: at once
        {kT0 + 14, 8, 9, "records 7 held"},
        {kT0 + 3600, 8, 9, "records 8 held"},    // clock set forward: at once
        {kT0 + 3601, 9, 9, "records 8 held"},
    };
    for (const Step& s : steps) {
        records(s.held);
        DataRegs[DW_SU_ADDRESS] = s.address;
        status_job(board_, s.at);
        EXPECT_NE(last().find(s.shows), std::string::npos) << "at +" << s.at - kT0 << ": " << last();
    }
}

TEST_F(BoardStatus, LastExportIsReadOnceWhenItsEndArrives) {
    status_job(board_, kT0);
    keep_last_export("sdb ok");
    DataRegs[DW_ARCHIVE_STATUS] = 50;
    status_job(board_, kT0);
    EXPECT_TRUE(last().ends_with("; no export")) << last();
    DataRegs[DW_ARCHIVE_STATUS] = EXPORT_ENDED;
    status_job(board_, kT0);
    EXPECT_TRUE(last().ends_with(" on sdb: ok")) << last();
    const size_t n = sent().size();

    // Rewritten under a status that stays: not read again.
    keep_last_export("sdc failed (the stick was pulled)");
    for (int pass = 0; pass < 3; ++pass) status_job(board_, kT0 + 1);
    EXPECT_EQ(sent().size(), n) << last();
    DataRegs[DW_ARCHIVE_STATUS] = 0;
    status_job(board_, kT0 + 2);
    DataRegs[DW_ARCHIVE_STATUS] = EXPORT_ENDED;
    status_job(board_, kT0 + 3);
    EXPECT_TRUE(last().ends_with(" on sdc: failed (the stick was pulled)")) << last();
    EXPECT_EQ(sent().size(), n + 1);
}

}  // namespace
