// The simulated SU's measurement ring: what it reports as next-record address
// and new-record count after records were made, and that a board fetching by
// those figures gets the newest records, oldest first, across the ring's end.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "su_archive.h"

namespace {

using zsim::SuRing;

struct RingCase {
    unsigned r, c, first_slot, made;
    uint32_t next_address;  // L after `made` records
    uint32_t held;
};

class RingAfterRecords : public ::testing::TestWithParam<RingCase> {};

// Where a board reads record m (1 = newest) of K: R registers before L, into
// the ring's far end when that is negative.
long board_start(long l, long r, long c, long m) {
    const long s = l - r * m;
    return s < 0 ? c * r + l - r * m : s;
}

TEST_P(RingAfterRecords, ReportsWhereTheNextRecordGoesAndServesTheNewestOldestFirst) {
    const RingCase& k = GetParam();
    SuRing ring(k.r, k.c, k.first_slot);
    std::vector<std::vector<uint16_t>> made;
    for (unsigned i = 0; i < k.made; ++i) made.push_back(ring.add(1'700'000'000 + 60 * i));

    EXPECT_EQ(ring.next_address(), k.next_address);
    EXPECT_EQ(ring.new_count(), k.made);
    EXPECT_EQ(ring.held(), k.held);

    // The ring can give back at most its capacity of them.
    const unsigned fetch = std::min(k.made, k.c);
    for (unsigned m = fetch; m >= 1; --m) {
        const long start = board_start(ring.next_address(), k.r, k.c, m);
        std::vector<uint16_t> rec;
        ASSERT_EQ(ring.read(static_cast<uint32_t>(start), k.r, rec), SuRing::Read::Ok) << "m " << m;
        EXPECT_EQ(rec, made[k.made - m]) << "m " << m << " at " << start;
    }
}

INSTANTIATE_TEST_SUITE_P(Ring, RingAfterRecords,
                         ::testing::Values(RingCase{26, 1000, 0, 300, 300 * 26, 300},
                                           // straddling the ring's end: slots 850..999, then 0..149
                                           RingCase{26, 1000, 850, 300, 150 * 26, 300},
                                           // ending exactly at the ring's end: L back at 0
                                           RingCase{26, 1000, 998, 2, 0, 2},
                                           // exactly full
                                           RingCase{5, 3, 2, 3, 2 * 5, 3},
                                           // round the ring twice and more: the oldest overwritten
                                           RingCase{26, 10, 7, 25, 2 * 26, 10},
                                           // a slot number beyond the ring counts from its start
                                           RingCase{26, 10, 13, 1, 4 * 26, 1}));

// As a board works it out for L = 52, R = 26, C = 1000, K = 3: records at
// 25,974, 0 and 26, in that order.
TEST(RingFetch, ThreeRecordsAcrossTheEndAreReadWhereABoardLooks) {
    SuRing ring(26, 1000, 999);
    std::vector<std::vector<uint16_t>> made;
    for (int i = 0; i < 3; ++i) made.push_back(ring.add(1'700'000'000 + i));
    ASSERT_EQ(ring.next_address(), 52u);
    const long expected_at[] = {25974, 0, 26};
    for (long m = 3; m >= 1; --m) {
        const long at = board_start(52, 26, 1000, m);
        EXPECT_EQ(at, expected_at[3 - m]);
        std::vector<uint16_t> rec;
        ASSERT_EQ(ring.read(static_cast<uint32_t>(at), 26, rec), SuRing::Read::Ok);
        EXPECT_EQ(rec, made[static_cast<size_t>(3 - m)]);
    }
}

struct AckCase {
    uint32_t before, taken, after;
};

class RingAcknowledge : public ::testing::TestWithParam<AckCase> {};

TEST_P(RingAcknowledge, DropsWhatTheBoardTookNeverBelowZero) {
    const AckCase& k = GetParam();
    SuRing ring(26, 1000);
    for (uint32_t i = 0; i < k.before; ++i) ring.add(1'700'000'000 + i);
    const uint32_t address = ring.next_address();
    ring.acknowledge(k.taken);
    EXPECT_EQ(ring.new_count(), k.after);
    EXPECT_EQ(ring.next_address(), address);  // taking records does not move the ring
}

INSTANTIATE_TEST_SUITE_P(Ring, RingAcknowledge,
                         ::testing::Values(AckCase{5, 3, 2}, AckCase{5, 5, 0}, AckCase{5, 9, 0}, AckCase{0, 1, 0},
                                           AckCase{120, 100, 20}, AckCase{3, 0, 3}));

struct ReadCase {
    uint32_t start;
    unsigned count;
    SuRing::Read expected;
};

class RingRead : public ::testing::TestWithParam<ReadCase> {};

// R = 26, C = 10: the ring spans register addresses 0..259.
TEST_P(RingRead, TakesOnlyWholeRecordStartsInsideTheRing) {
    const ReadCase& k = GetParam();
    SuRing ring(26, 10);
    ring.add(1'700'000'000);
    std::vector<uint16_t> out;
    EXPECT_EQ(ring.read(k.start, k.count, out), k.expected);
    if (k.expected == SuRing::Read::Ok) {
        EXPECT_EQ(out.size(), k.count);
    }
}

INSTANTIATE_TEST_SUITE_P(Ring, RingRead,
                         ::testing::Values(ReadCase{0, 26, SuRing::Read::Ok}, ReadCase{234, 26, SuRing::Read::Ok},
                                           ReadCase{0, 5, SuRing::Read::Ok}, ReadCase{1, 26, SuRing::Read::BadAddress},
                                           ReadCase{25, 26, SuRing::Read::BadAddress},
                                           ReadCase{260, 26, SuRing::Read::BadAddress},
                                           ReadCase{0xFFFFFB, 3, SuRing::Read::BadAddress},
                                           ReadCase{0, 27, SuRing::Read::BadCount},
                                           ReadCase{0, 0, SuRing::Read::BadCount}));

TEST(RingRecord, StampsRiseEvenWhenMadeInTheSameSecondAndRegisterZeroIsNeverZero) {
    SuRing ring(26, 100);
    const time_t t = 1'709'647'620;  // the same second for all three
    std::vector<std::vector<uint16_t>> recs;
    for (int i = 0; i < 3; ++i) recs.push_back(ring.add(t));
    for (size_t i = 0; i < recs.size(); ++i) {
        const auto& r = recs[i];
        EXPECT_NE(r[0], 0) << i;
        tm l{};
        const time_t expected = t + static_cast<time_t>(i);
        localtime_r(&expected, &l);
        EXPECT_EQ(r[1], l.tm_year % 100) << i;
        EXPECT_EQ(r[2], (l.tm_mon + 1) << 8 | l.tm_mday) << i;
        EXPECT_EQ(r[3], l.tm_hour) << i;
        EXPECT_EQ(r[4], l.tm_min << 8 | l.tm_sec) << i;
        for (unsigned k = 5; k < 26; ++k) EXPECT_EQ(r[k], zsim::su_record_word(static_cast<unsigned>(i), k));
    }
    // The archive text of a record shows register 0 as the board stores it.
    EXPECT_EQ(SuRing::archive_text(recs[0]).substr(0, 8), "0000" + zsim::su_text({recs[0][1]}));
}

}  // namespace
