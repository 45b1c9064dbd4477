/*
 * Exercises the board's side of the poller channel: channel_drain gathers bytes from successive
 * reads, cuts them into frames where the CRC residue reaches 0 before a plausible frame start, and
 * hands each frame to a sink. Many tests feed it scripted reads and record the frames; others pass
 * frames straight to reg_maps_update and look at DataRegs and the pools, and the last one runs
 * master_connection_job on a real FIFO. Registers, work_mode and the recorded frames are globals,
 * so the fixture resets them before each test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "base/serial_line.h"
#include "channel_reference.h"
#include "jobs/board/board_process.h"
#include "jobs/board/channel_reader.h"
#include "pty.h"
#include "rtu/crc16.h"
#include "rtu/reception.h"
#include "text.h"
#include "unit_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The sink signature has no room for test data, so recorded frames go to this global. Each entry
// is a copy, and later drains append to it until a test clears it.
std::vector<Bytes> g_frames;
void record(BoardProcess&, int len, const uint8_t* f) { g_frames.emplace_back(f, f + len); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Half-open range, from included and to excluded; to must not exceed b.size(), as nothing checks
// it.
Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to)); }

// Eight bytes with the CRC. The 0xFF 0x09 0xFF in the middle marks a connection status rather than
// a function 3 block; the archive status has 0x34 in place of 0x09.
Bytes status_frame(uint8_t addr, uint8_t state) { return zt::with_crc({addr, 0x03, 0xFF, 0x09, 0xFF, state}); }
Bytes arch_status_frame(uint8_t addr, uint8_t status) { return zt::with_crc({addr, 0x03, 0xFF, 0x34, 0xFF, status}); }

// An identification frame with byte count `count` carrying `words` words.
Bytes ident_frame(uint8_t addr, uint8_t count, int words, uint16_t first_value = 0x0100) {
    // The byte count is written as given and not derived from words, so a test can make the two
    // disagree. With 22 words the frame takes 3 + 44 + 2 = 49 bytes.
    Bytes f{addr, 0x15, count};
    for (int k = 0; k < words; ++k) {
        const auto v = static_cast<uint16_t>(first_value + k);
        f.push_back(static_cast<uint8_t>(v >> 8));
        f.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    return zt::with_crc(f);
}

// Builds a register block with the first register's address between the data and the CRC, 2 *
// count + 7 bytes in all: 508 registers give 1023 bytes and 509 give 1025. The byte count field
// keeps only the low 8 bits, so 509 registers leave 1018 mod 256 = 250 there.
Bytes block_frame(uint8_t addr, uint8_t fn, uint16_t first, int count, uint16_t base_value) {
    Bytes f{addr, fn, static_cast<uint8_t>(2 * count)};
    for (int k = 0; k < count; ++k) {
        f.push_back(static_cast<uint8_t>((base_value + k) >> 8));
        f.push_back(static_cast<uint8_t>((base_value + k) & 0xFF));
    }
    f.push_back(static_cast<uint8_t>(first >> 8));
    f.push_back(static_cast<uint8_t>(first & 0xFF));
    return zt::with_crc(f);
}

using zt::count_of;

class ChannelReader : public ::testing::Test {
protected:
    void SetUp() override {
        zt::unit_root();
        init_regs();
        data_rate_set();
        clear_pools(board_.pools);
        g_frames.clear();
        work_mode = 0;
        // Written after init_regs, so that 3 holds whatever start value the register table has.
        DataRegs[DW_SU_ADDRESS] = 3;
    }

    struct Outcome {
        DrainEnd end;
        std::string out;
    };
    // Runs one channel_drain over the scripted reads, with stdout captured because the ERROR2 dump
    // goes there. error_at_end chooses how the script answers once its reads are used up.
    Outcome drain(const std::vector<Bytes>& reads, bool error_at_end = true, FrameSink sink = record) {
        zt::ScriptedReads src{&reads, 0, error_at_end};
        testing::internal::CaptureStdout();
        const DrainEnd end = channel_drain(board_, zt::ScriptedReads::read, &src, sink);
        return {end, testing::internal::GetCapturedStdout()};
    }

    // googletest builds a new fixture object for each test, so the counters in here start fresh,
    // unlike the globals.
    BoardProcess board_;
};

TEST_F(ChannelReader, WholeFramesInOneReadAppliedInOrderAndCountedOnce) {
    const Bytes a = status_frame(3, 1);
    const Bytes b = block_frame(3, 4, 256, 10, 0x1000);
    const Outcome o = drain({cat({a, b})});
    EXPECT_EQ(o.end, DrainEnd::Done);
    EXPECT_EQ(g_frames, (std::vector<Bytes>{a, b}));
    EXPECT_EQ(board_.activity_counter, 2) << "starts at 1, one scan found frames";
    EXPECT_EQ(count_of(o.out, "ERROR2"), 0);
    EXPECT_EQ(board_.modbus_master_absent_connection_counter, 0);
}

TEST_F(ChannelReader, FrameCutBetweenReadsOfOneCallIsDumpedOnceThenApplied) {
    const Bytes a = status_frame(3, 1);
    const Bytes b = ident_frame(3, 44, 22);
    // The first read holds the 8 bytes of a and 3 of b. The dump therefore reports 11 bytes with
    // the unfinished part at shift 8, yet lists the buffer from index 0: buf[2] = 255 belongs to
    // a, and buf[10] = 44 is b's byte count.
    const Outcome o = drain({cat({a, slice(b, 0, 3)}), slice(b, 3, b.size())});
    EXPECT_EQ(o.end, DrainEnd::Done);
    EXPECT_EQ(g_frames, (std::vector<Bytes>{a, b}));
    EXPECT_EQ(count_of(o.out, "!!!!!!!!!!!!!ERROR2 nbytes = 11 shift = 8\n"), 1) << o.out;
    // One line per byte held, with position and value.
    EXPECT_NE(o.out.find("buf[0] = 3\nbuf[1] = 3\nbuf[2] = 255\n"), std::string::npos);
    EXPECT_NE(o.out.find("buf[10] = 44\n"), std::string::npos);
    EXPECT_EQ(count_of(o.out, "buf["), 11);
}

TEST_F(ChannelReader, FrameCutWhenThePipeRunsEmptyIsLost) {
    const Bytes a = status_frame(3, 1);
    const Bytes b = ident_frame(3, 44, 22);
    // A call that ends with a cut frame counts as absence even though a was delivered, and the 3
    // bytes of b do not carry over to the next call.
    Outcome o = drain({cat({a, slice(b, 0, 3)})});
    EXPECT_EQ(o.end, DrainEnd::ReadError);
    EXPECT_EQ(g_frames, (std::vector<Bytes>{a}));
    EXPECT_EQ(board_.modbus_master_absent_connection_counter, 1);

    // Its rest, arriving later, is the start of the stream and never a frame.
    o = drain({slice(b, 3, b.size())});
    EXPECT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(board_.modbus_master_absent_connection_counter, 2);
}

TEST_F(ChannelReader, ZeroFillerAfterAFrameIsIgnoredWithoutDump) {
    const Bytes a = block_frame(3, 3, 544, 4, 0x2000);
    // Two leading zeros are enough to have the whole remainder dropped: in the third case the 0x55
    // 0x66 behind them goes too.
    for (const Bytes& filler : {Bytes{0, 0}, Bytes{0, 0, 0}, Bytes{0, 0, 0x55, 0x66}}) {
        g_frames.clear();
        const Outcome o = drain({cat({a, filler})});
        EXPECT_EQ(o.end, DrainEnd::Done);
        EXPECT_EQ(g_frames, (std::vector<Bytes>{a}));
        EXPECT_EQ(count_of(o.out, "ERROR2"), 0);
    }
}

// A frame whose data begin with a whole frame of their own: the inner CRC
// gives residue 0 in the middle of the outer frame.
Bytes frame_with_inner_boundary(uint8_t next_addr, uint8_t next_fn) {
    // The inner frame is 5 bytes plus CRC, 7 in all, so the residue of the 14-byte outer frame is
    // 0 after byte 7. next_addr and next_fn are the two bytes that follow and decide whether that
    // point looks like the end of a frame.
    const Bytes inner = zt::with_crc({3, 0x03, 0x02, 0x12, 0x34});
    Bytes body{};
    body.insert(body.end(), inner.begin(), inner.end());
    body.insert(body.end(), {next_addr, next_fn, 0x77, 0x01, 0x00});
    return zt::with_crc(body);
}

TEST_F(ChannelReader, ResidueZeroInsideAFrameIsABoundaryOnlyBeforeAFrameStart) {
    struct Case {
        const char* name;
        uint8_t addr, fn;
        bool split;
    };
    // The split needs both a fitting address, here the SU's 3 or broadcast 0, and a listed
    // function. Each of the first two cases fails one of these conditions.
    const Case cases[] = {
        {"foreign address", 0x99, 0x03, false},
        {"unlisted function", 3, 0x07, false},
        {"SU address, listed function", 3, 0x04, true},
        {"broadcast, listed function", 0, 0x2B, true},
    };
    for (const Case& c : cases) {
        g_frames.clear();
        const Bytes f = frame_with_inner_boundary(c.addr, c.fn);
        drain({f});
        if (c.split) {
            ASSERT_EQ(g_frames.size(), 1u) << c.name;
            EXPECT_EQ(g_frames[0].size(), 7u) << c.name << ": the inner frame, the rest never closes";
        } else {
            EXPECT_EQ(g_frames, (std::vector<Bytes>{f})) << c.name;
        }
    }
}

// One frame in 256 ends in a CRC high byte of 0, and a zero keeps the residue
// at 0: the frame must not end one byte early when another follows it.
TEST_F(ChannelReader, FrameWhoseCrcEndsInZeroKeepsItsLastByte) {
    Bytes a;
    // This frame is 11 bytes long and its residue is already 0 after 10. What follows there is the
    // zero and then the next frame's address 3, which reads like a broadcast with function 3, so a
    // look at the frame start alone would cut the frame short. The loop varies the data until the
    // CRC ends in 0; a.empty() only lets the first round run.
    for (uint16_t v = 0; a.empty() || a.back() != 0; ++v) a = block_frame(3, 3, 544, 2, v);
    for (const Bytes& next : {status_frame(3, 1), ident_frame(3, 44, 22), block_frame(3, 4, 256, 3, 1)}) {
        g_frames.clear();
        const Outcome o = drain({cat({a, next})});
        EXPECT_EQ(g_frames, (std::vector<Bytes>{a, next}));
        EXPECT_EQ(count_of(o.out, "ERROR2"), 0);
    }
    g_frames.clear();
    // With a at the end of the stream nothing follows its last zero, which must still be kept as
    // part of the frame and not be left over as filler.
    drain({cat({status_frame(3, 1), a})});
    EXPECT_EQ(g_frames, (std::vector<Bytes>{status_frame(3, 1), a}));
}

// The poller writes whole frames; however much piles up while the board
// process is busy, full reads cut them anywhere and none may be lost, the
// longest one (a 1023-byte SU reply grown by two bytes) included.
TEST_F(ChannelReader, ABacklogReadInFullReadsLosesNoFrame) {
    std::vector<Bytes> frames;
    // The backlog comes to 25 * 49 + 1025 + 8 + 10 * 97 = 3228 bytes. Varying start values make
    // every frame different, so a lost, repeated or swapped one shows in the comparison.
    for (int k = 0; k < 25; ++k) frames.push_back(ident_frame(3, 44, 22, static_cast<uint16_t>(k)));
    frames.push_back(block_frame(3, 4, 0, 509, 0x2000));
    ASSERT_EQ(frames.back().size(), 1025u);
    frames.push_back(status_frame(3, 1));
    for (int k = 0; k < 10; ++k) frames.push_back(block_frame(3, 3, 544, 45, static_cast<uint16_t>(k)));
    Bytes stream;
    for (const Bytes& f : frames) stream.insert(stream.end(), f.begin(), f.end());
    ASSERT_GT(stream.size(), 3u * CHANNEL_READ_SIZE);
    // The sizes move the cuts: the 1025-byte frame starts at offset 1225 and is cut at 2000 by
    // reads of 1000, and at 1554 by reads of 777.
    for (size_t piece : {static_cast<size_t>(CHANNEL_READ_SIZE), size_t{1000}, size_t{777}}) {
        std::vector<Bytes> reads;
        for (size_t at = 0; at < stream.size(); at += piece) reads.push_back(slice(stream, at, std::min(stream.size(), at + piece)));
        g_frames.clear();
        const Outcome o = drain(reads);
        EXPECT_EQ(g_frames, frames) << "reads of " << piece;
        EXPECT_EQ(o.end, DrainEnd::Done) << "reads of " << piece;
        // A full read says more is waiting: what it cut is no garbage to show.
        if (piece == CHANNEL_READ_SIZE) {
            EXPECT_EQ(count_of(o.out, "ERROR2"), 0);
        }
    }
}

TEST_F(ChannelReader, MoreThan1023BytesHeldAreDroppedWithoutCounting) {
    const Bytes noise(600, 0x5A);
    // Together 1200 bytes with no frame in them, more than may be held. They are dropped, but as
    // data did arrive the absence counter stays at 0.
    const Outcome o = drain({noise, noise});
    EXPECT_EQ(o.end, DrainEnd::Overflow);
    EXPECT_TRUE(g_frames.empty());
    EXPECT_EQ(board_.modbus_master_absent_connection_counter, 0);

    // 1023 bytes are still held and scanned.
    const Bytes big = block_frame(3, 4, 0, 508, 0x1000);
    ASSERT_EQ(big.size(), 1023u);
    EXPECT_EQ(drain({slice(big, 0, 1000), slice(big, 1000, 1023)}).end, DrainEnd::Done);
    EXPECT_EQ(g_frames, (std::vector<Bytes>{big}));
    // And so is the longest frame, whatever else came with it in a read.
    g_frames.clear();
    const Bytes longest = block_frame(3, 4, 0, 509, 0x1000);
    const Bytes after = status_frame(3, 1);
    // These are 1025 + 8 = 1033 bytes, above the 1023 of the case before, and still must not be
    // taken for an overflow.
    const Bytes both = cat({longest, after});
    EXPECT_EQ(drain({slice(both, 0, CHANNEL_READ_SIZE), slice(both, CHANNEL_READ_SIZE, both.size())}).end, DrainEnd::Done);
    EXPECT_EQ(g_frames, (std::vector<Bytes>{longest, after}));
}

TEST_F(ChannelReader, LongestSilenceIsKeptWhenDataComeBack) {
    // The two ways for a script to end alternate here, and both count as silence. Once data
    // return, the 50 moves to the maximum and the running counter goes back to 0.
    for (int pass = 0; pass < 50; ++pass) drain({}, pass % 2 == 0);
    EXPECT_EQ(board_.modbus_master_absent_connection_counter, 50);
    drain({status_frame(3, 1)});
    EXPECT_EQ(board_.modbus_master_absent_connection_counter_max, 50);
    EXPECT_EQ(board_.modbus_master_absent_connection_counter, 0);
    for (int pass = 0; pass < 7; ++pass) drain({});
    drain({status_frame(3, 1)});
    EXPECT_EQ(board_.modbus_master_absent_connection_counter_max, 50) << "a shorter silence does not lower it";
}

TEST_F(ChannelReader, ActivityCounterWrapsAt16Bits) {
    board_.activity_counter = 65535;
    drain({status_frame(3, 1)});
    EXPECT_EQ(board_.activity_counter, 0);
}

TEST_F(ChannelReader, AnnouncedSuAndItsFirstIdentificationInOneReadBothApply) {
    DataRegs[DW_SU_ADDRESS] = 1;  // the board has not heard of address 3 yet
    // The identification comes from address 3 while the register still says 1, so it depends on
    // the status frame before it having announced 3. With reg_maps_update as the sink, the
    // registers show that both frames took effect.
    const Outcome o = drain({cat({status_frame(3, 1), ident_frame(3, 44, 22)})}, true, reg_maps_update);
    EXPECT_EQ(o.end, DrainEnd::Done);
    EXPECT_EQ(DataRegs[DW_CONNECTION], 1);
    EXPECT_EQ(DataRegs[DW_ID_BLOCK], 0x0100);
    EXPECT_EQ(DataRegs[DW_STATUS] & 1, 0);
}

TEST_F(ChannelReader, SuLostAndFoundElsewhereInOneReadAllApply) {
    // The record sink changes no register, so the identification from address 1 has to be
    // recognised from the stream itself, where a status frame has just announced that address. The
    // archive status from address 7 shows that such a frame is not tied to the SU address.
    DataRegs[DW_SU_ADDRESS] = 2;
    const Bytes lost = status_frame(2, 0), found = status_frame(1, 1), ident = ident_frame(1, 44, 22);
    const Bytes archive = arch_status_frame(7, 0);
    drain({cat({lost, found, ident, archive})});
    EXPECT_EQ(g_frames, (std::vector<Bytes>{lost, found, ident, archive}));
}

// The board's reader against the obvious one on streams of frames, noise,
// filler and cuts at every kind of place.
TEST_F(ChannelReader, FindsTheSameFramesAsTheReferenceOnRandomStreams) {
    // A fixed seed repeats the same draws on each run, so the iteration number in a failure
    // message is enough to find the stream again.
    std::mt19937 rng(20240315);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Indexed with pick(9) below, so that 9 must follow the length of this list.
    const uint8_t listed[] = {3, 4, 5, 6, 16, 20, 21, 22, 43};
    int frames_seen = 0, dumps_seen = 0, overflows = 0;
    for (int iter = 0; iter < 1000; ++iter) {
        Bytes stream;
        const int items = 1 + pick(10);
        for (int k = 0; k < items; ++k) {
            // Of the 20 kinds, 12 are frames with a valid CRC, 3 short noise, 2 zero filler, 2
            // frames with an inner boundary and 1 long noise of 300 to 1099 bytes, which can
            // exceed what may be held. Kind 0 carries 100 to 499 data bytes, kinds 1 to 11 at most
            // 39.
            const int kind = pick(20);
            if (kind <= 11) {
                // One address in four is random and a third of the rest are broadcast, which gives
                // about 1/4 random, 1/4 zero and 1/2 address 3.
                const uint8_t addr = pick(4) == 0 ? static_cast<uint8_t>(pick(256)) : (pick(3) == 0 ? 0 : 3);
                const uint8_t fn = pick(5) == 0 ? static_cast<uint8_t>(pick(256)) : listed[pick(9)];
                Bytes f{addr, fn};
                for (int n = kind == 0 ? 100 + pick(400) : pick(40); n > 0; --n) f.push_back(static_cast<uint8_t>(pick(256)));
                f = zt::with_crc(f);
                stream.insert(stream.end(), f.begin(), f.end());
            } else if (kind <= 14) {
                for (int n = 1 + pick(6); n > 0; --n) stream.push_back(static_cast<uint8_t>(pick(256)));
            } else if (kind <= 16) {
                stream.insert(stream.end(), static_cast<size_t>(1 + pick(3)), 0);
            } else if (kind <= 18) {
                const Bytes f = frame_with_inner_boundary(pick(2) ? 3 : 0x44, listed[pick(9)]);
                stream.insert(stream.end(), f.begin(), f.end());
            } else {
                for (int n = 300 + pick(800); n > 0; --n) stream.push_back(static_cast<uint8_t>(pick(256)));
            }
        }
        std::vector<Bytes> reads;
        for (size_t at = 0; at < stream.size();) {
            // About half of the reads take 1 to 8 bytes and the others 1 to 400, limited by what
            // is left, so cuts fall inside headers and CRCs as well as in the data. n is at least
            // 1, so the loop ends.
            const size_t n = std::min<size_t>({stream.size() - at, static_cast<size_t>(1 + pick(pick(2) ? 8 : 400)), 1024});
            reads.push_back(slice(stream, at, at + n));
            at += n;
        }
        const bool error_at_end = pick(2) == 0;
        const zt::ReferenceDrain want = zt::reference_drain(reads, error_at_end);

        g_frames.clear();
        const Outcome got = drain(reads, error_at_end);
        // The reference ran on the same reads and the same ending, so the way the drain ended, the
        // frames and the number of dumps must all agree.
        ASSERT_EQ(got.end, want.end) << "iteration " << iter;
        ASSERT_EQ(g_frames, want.frames) << "iteration " << iter;
        ASSERT_EQ(count_of(got.out, "ERROR2"), want.dumps) << "iteration " << iter;
        frames_seen += static_cast<int>(want.frames.size());
        dumps_seen += want.dumps;
        overflows += want.end == DrainEnd::Overflow;
    }
    // The streams must have reached every path, or the comparison proves little.
    EXPECT_GT(frames_seen, 500);
    EXPECT_GT(dumps_seen, 150);
    EXPECT_GT(overflows, 40);
}

// word is an index into DataRegs, and expected is what it holds once frame has been applied on top
// of the cases before it.
struct UpdateCase {
    const char* name;
    Bytes frame;
    int word;
    uint16_t expected;
};

TEST_F(ChannelReader, EachFrameKindChangesWhatItNames) {
    DataRegs[DW_CONNECTION] = 0;
    DataRegs[DW_ARCHIVE_STATUS] = 0;
    // The order of the rows matters, as registers are not reset between them: state 2 expects 1
    // because the row before left 1 there, which shows that it changes nothing.
    const UpdateCase cases[] = {
        {"status 1", status_frame(3, 1), DW_CONNECTION, 1},
        {"status 2 ignored", status_frame(3, 2), DW_CONNECTION, 1},
        {"status 0", status_frame(3, 0), DW_CONNECTION, 0},
        {"archive status", arch_status_frame(3, 101), DW_ARCHIVE_STATUS, 101},
        {"archive status cleared", arch_status_frame(3, 0), DW_ARCHIVE_STATUS, 0},
    };
    for (const UpdateCase& c : cases) {
        reg_maps_update(board_, static_cast<int>(c.frame.size()), c.frame.data());
        EXPECT_EQ(DataRegs[static_cast<size_t>(c.word)], c.expected) << c.name;
    }
}

TEST_F(ChannelReader, StatusLinesInDiagnosticMode) {
    work_mode = 1;
    testing::internal::CaptureStdout();
    // Each frame is a temporary that lives until the call returns, and 8 is its 6 bytes plus the
    // CRC. Address 7 is not the SU's 3, yet both changes are printed, while state 5 prints
    // nothing.
    reg_maps_update(board_, 8, status_frame(7, 1).data());
    reg_maps_update(board_, 8, status_frame(7, 0).data());
    reg_maps_update(board_, 8, status_frame(7, 5).data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "**** SU ON:  mb_addr = 7\n**** SU OFF:  mb_addr = 7\n");
}

TEST_F(ChannelReader, IdentificationFillsWords50To71AndNoFurther) {
    struct Case {
        uint8_t count;
        int words_in_frame;
        int last_word_set;
    };
    // The number of words stored is the smallest of count / 2, the words present in the frame and
    // the 22 of the block. Count 200 with 60 words stops at word 71, count 10 stores 5 words up to
    // 54, and count 44 with only 3 words ends at 52.
    const Case cases[] = {{44, 22, 71}, {42, 21, 70}, {200, 60, 71}, {10, 22, 54}, {44, 3, 52}};
    for (const Case& c : cases) {
        init_regs();
        // A marker in the last word compared, which must survive unless last_word_set reaches it.
        DataRegs[DW_PROTOCOL] = 0xEEEE;
        const Bytes f = ident_frame(3, c.count, c.words_in_frame);
        reg_maps_update(board_, static_cast<int>(f.size()), f.data());
        for (int w = DW_ID_BLOCK; w <= DW_PROTOCOL; ++w) {
            const uint16_t want = w <= c.last_word_set ? static_cast<uint16_t>(0x0100 + w - DW_ID_BLOCK)
                                                       : (w == DW_PROTOCOL ? 0xEEEE : DataDesc[static_cast<size_t>(w)].start);
            EXPECT_EQ(DataRegs[static_cast<size_t>(w)], want) << "count " << int(c.count) << " word " << w;
        }
        EXPECT_EQ(DataRegs[DW_STATUS] & 1, 0);
    }
}

TEST_F(ChannelReader, BlockAndDeviceIdentificationFramesReachTheirPools) {
    DataRegs[DW_SU_TYPE] = 2;
    DataRegs[DW_PROTOCOL] = 0;  // window A: input base 256, holding base 544
    // Both blocks start at the base of their window, so register 256 lands at index 0 of the input
    // pool and register 544 at index 0 of the holding pool.
    const Bytes in = block_frame(3, 4, 256, 10, 0x4100);
    const Bytes hold = block_frame(3, 3, 544, 5, 0x3220);
    const Bytes devid = zt::with_crc({3, 0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x03, 'S', 'I', 'M'});
    const Bytes other = zt::with_crc({3, 0x06, 0x00, 0x01, 0x12, 0x34});
    // The function 6 frame goes last, so the checks below also show that it disturbs none of the
    // values they read.
    for (const Bytes* f : {&in, &hold, &devid, &other}) reg_maps_update(board_, static_cast<int>(f->size()), f->data());
    for (int k = 0; k < 10; ++k) EXPECT_EQ(board_.pools.Input_Regs_Pull[static_cast<size_t>(k)], 0x4100 + k);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(board_.pools.Holding_Regs_Pull[static_cast<size_t>(k)], 0x3220 + k);
    EXPECT_EQ(board_.pools.Holding_Regs_Pull[5], 0);
    // The device identification is 13 + 2 = 15 bytes and is stored as a 0, then its length, then
    // one element per byte from index 2 on.
    EXPECT_EQ(board_.pools.Regs_2b_Pull[0], 0);
    EXPECT_EQ(board_.pools.Regs_2b_Pull[1], devid.size());
    EXPECT_TRUE(std::equal(devid.begin(), devid.end(), board_.pools.Regs_2b_Pull.begin() + 2));
    // A function-3 frame that only looks half like a status frame is a block.
    const Bytes odd = zt::with_crc({3, 0x03, 0xFF, 0x07, 0xFF, 0x01, 0x02, 0x20});
    reg_maps_update(board_, static_cast<int>(odd.size()), odd.data());
    EXPECT_EQ(DataRegs[DW_CONNECTION], 0);
}

// The drain on the real FIFO: frames applied, and the read end reopened when
// the pipe has nothing or too much.
TEST_F(ChannelReader, MasterConnectionJobReadsTheFifoAndReopensIt) {
    zt::SimRoot& root = zt::unit_root();
    const std::string fifo = root.path("tmp/fifo_chanel");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0777), 0);
    // The read end has to come first: with O_NONBLOCK it opens without a writer, while opening the
    // write end without a reader fails with ENXIO.
    board_.from_master_fifo = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // A failed ASSERT leaves only the lambda, so the test itself goes on after it.
    auto put = [&](const Bytes& b) { ASSERT_EQ(write(writer, b.data(), b.size()), static_cast<ssize_t>(b.size())); };

    testing::internal::CaptureStdout();
    put(status_frame(3, 1));
    master_connection_job(board_);
    EXPECT_EQ(DataRegs[DW_CONNECTION], 1);
    EXPECT_EQ(board_.activity_counter, 2);

    // As the writer is still open, reading the empty pipe fails with EAGAIN instead of reporting
    // end of file.
    master_connection_job(board_);  // empty pipe
    EXPECT_EQ(board_.modbus_master_absent_connection_counter, 1);
    EXPECT_GE(fcntl(board_.from_master_fifo, F_GETFD), 0) << "reopened";

    // The noise takes two full reads and overflows, so the job ends before it reaches the status
    // frame behind it, and the connection is still 1.
    put(Bytes(2 * CHANNEL_READ_SIZE, 0x5A));  // more than any frame: dropped
    put(status_frame(3, 0));
    master_connection_job(board_);
    EXPECT_EQ(DataRegs[DW_CONNECTION], 1);
    EXPECT_EQ(board_.modbus_master_absent_connection_counter, 1) << "an overflow is not an empty pass";
    EXPECT_GE(fcntl(board_.from_master_fifo, F_GETFD), 0);
    // What the reader had not taken yet stayed in the pipe across the reopen.
    master_connection_job(board_);
    EXPECT_EQ(DataRegs[DW_CONNECTION], 0);
    testing::internal::GetCapturedStdout();
    close(writer);
    close(board_.from_master_fifo);
    board_.from_master_fifo = -1;
    unlink(fifo.c_str());
}

}  // namespace
