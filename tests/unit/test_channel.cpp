/*
 * Exercises the channel from the poller to the board process: length-prefixed records go in as
 * scripted reads, through a pipe or through a FIFO, and the frames that come out are compared with
 * those put in. Small builders make the frames, and the fixture's drain helpers run channel_drain
 * with stdout captured. Frames land in g_frames through the record sink, or go on to
 * reg_maps_update, whose effect is read back from DataRegs and the board's pools. These globals
 * outlive a test, so SetUp has to reset them before each one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "base/serial_line.h"
#include "channel_records.h"
#include "jobs/board/board_process.h"
#include "jobs/board/channel_reader.h"
#include "jobs/poller/channel_writer.h"
#include "jobs/poller/poller_process.h"
#include "pty.h"
#include "rtu/crc16.h"
#include "rtu/reception.h"
#include "text.h"
#include "unit_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Frames in the order the drain delivered them. It is a global because a sink receives just the
// board, a length and a pointer, with no room for a context of the test's own.
std::vector<Bytes> g_frames;
// Copies the bytes out, so later comparisons do not depend on what the reader does with its
// buffer.
void record(BoardProcess&, int len, const uint8_t* f) { g_frames.emplace_back(f, f + len); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Eight bytes with the CRC. FF 09 FF after function 3 sets it apart from a holding block, and the
// state is the last byte before the CRC.
Bytes status_frame(uint8_t addr, uint8_t state) { return zt::with_crc({addr, 0x03, 0xFF, 0x09, 0xFF, state}); }
Bytes arch_status_frame(uint8_t addr, uint8_t status) { return zt::with_crc({addr, 0x03, 0xFF, 0x34, 0xFF, status}); }

// An identification frame with byte count `count` carrying `words` words.
Bytes ident_frame(uint8_t addr, uint8_t count, int words, uint16_t first_value = 0x0100) {
    // count is not derived from words, so a frame can claim more or less than it carries: count 10
    // with 22 words claims 5, count 44 with 3 words claims 22.
    Bytes f{addr, 0x15, count};
    for (int k = 0; k < words; ++k) {
        const auto v = static_cast<uint16_t>(first_value + k);
        f.push_back(static_cast<uint8_t>(v >> 8));
        f.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    return zt::with_crc(f);
}

// Values count up from base_value, high byte first, and the first register's number follows them
// ahead of the CRC. The count byte wraps for long blocks: 509 registers make 1018 bytes, stored as
// 250, so the length of such a frame cannot be taken from that byte.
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

// Window A's holding block as the poller forwards it: 45 registers from 544.
Bytes holding_block(uint8_t addr, const std::vector<uint16_t>& values) {
    Bytes f{addr, 0x03, static_cast<uint8_t>(2 * values.size())};
    for (uint16_t v : values) {
        f.push_back(static_cast<uint8_t>(v >> 8));
        f.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    // 0x0220 is 544, the block's first register, placed after the values as in block_frame. With
    // 45 values the count byte is 90 and the frame 97 bytes long.
    f.push_back(0x02);
    f.push_back(0x20);
    return zt::with_crc(f);
}

class ChannelReader : public ::testing::Test {
protected:
    // DataRegs, work_mode and g_frames are shared by the whole test program, so what an earlier
    // test left, such as work_mode 1, has to go. The address is set after init_regs, which puts
    // the registers back to their start values and would overwrite it.
    void SetUp() override {
        zt::unit_root();
        init_regs();
        data_rate_set();
        clear_pools(board_.pools);
        g_frames.clear();
        work_mode = 0;
        DataRegs[DW_SU_ADDRESS] = 3;
    }

    struct Outcome {
        DrainEnd end;
        std::string out;
    };
    Outcome drain(const std::vector<Bytes>& reads, bool error_at_end = true, FrameSink sink = record) {
        // src holds a pointer to reads, not a copy. A braced list given by the caller lives until
        // the call is over, and src goes no further than this pass.
        zt::ScriptedReads src{&reads, 0, error_at_end};
        return drain(src, sink);
    }
    // src belongs to the caller, so the next call goes on where this one stopped. gtest allows one
    // stdout capture at a time, so a test that captures for itself must not call this meanwhile.
    Outcome drain(zt::ScriptedReads& src, FrameSink sink = record) {
        testing::internal::CaptureStdout();
        const DrainEnd end = channel_drain(board_, zt::ScriptedReads::read, &src, sink);
        return {end, testing::internal::GetCapturedStdout()};
    }
    // Drains as the main loop does, pass after pass, until the FIFO is empty;
    // what every pass printed.
    std::string drain_all(const std::vector<Bytes>& reads, std::vector<DrainEnd>* ends = nullptr) {
        // One script and one board_ serve the whole loop, so a record split at the end of a read
        // can be completed by a later pass. Done and Dropped both mean going round again; leaving
        // on Dropped would miss the reads still to come.
        zt::ScriptedReads src{&reads, 0, false};
        std::string out;
        for (;;) {
            const Outcome o = drain(src);
            out += o.out;
            if (ends != nullptr) ends->push_back(o.end);
            if (o.end == DrainEnd::Empty || o.end == DrainEnd::ReadError) return out;
        }
    }

    BoardProcess board_;
};

// Two frames in one scan raise activity_counter from 1 to 2, not to 3: it counts scans that found
// something, not frames.
TEST_F(ChannelReader, WholeRecordsInOneReadAppliedInOrderAndCountedOnce) {
    const Bytes a = status_frame(3, 1);
    const Bytes b = block_frame(3, 4, 256, 10, 0x1000);
    const Outcome o = drain({zt::channel_stream({a, b})});
    EXPECT_EQ(o.end, DrainEnd::Done);
    EXPECT_EQ(g_frames, (std::vector<Bytes>{a, b}));
    EXPECT_EQ(board_.activity_counter, 2) << "starts at 1, one scan found frames";
    EXPECT_EQ(count_of(o.out, "ERROR2"), 0);
    EXPECT_EQ(board_.modbus_master_absent_connection_counter, 0);
}

// Frames of any address pass: when the board reads late, the frame that
// loses the old SU, the one that finds the new one and its first
// identification come together, before the board knows the new address.
TEST_F(ChannelReader, FramesOfAnAddressNotYetLearntAllApply) {
    // The board stands at address 2 while the frames carry 2, 1, 1 and 7. A filter on this
    // register in the drain would lose the last three, the one announcing the new SU among them.
    DataRegs[DW_SU_ADDRESS] = 2;
    const std::vector<Bytes> frames{status_frame(2, 0), status_frame(1, 1), ident_frame(1, 44, 22), arch_status_frame(7, 0)};
    drain({zt::channel_stream(frames)});
    EXPECT_EQ(g_frames, frames);
}

// However much piles up while the board process is busy, full reads cut the
// records anywhere and none may be lost, the longest one (a 1023-byte SU reply
// grown by two bytes) included.
TEST_F(ChannelReader, ABacklogReadInFullReadsLosesNoFrame) {
    std::vector<Bytes> frames;
    // The differing first values make each of these frames unique, so a lost, doubled or swapped
    // one shows in the comparison.
    for (int k = 0; k < 25; ++k) frames.push_back(ident_frame(3, 44, 22, static_cast<uint16_t>(k)));
    frames.push_back(block_frame(3, 4, 0, 509, 0x2000));
    // 3 + 1018 + 2 + 2 = 1025 bytes. If the limit changes, the test stops here instead of quietly
    // no longer covering the longest frame.
    ASSERT_EQ(frames.back().size(), static_cast<size_t>(CHANNEL_MAX_FRAME));
    frames.push_back(status_frame(3, 1));
    for (int k = 0; k < 10; ++k) frames.push_back(block_frame(3, 3, 544, 45, static_cast<uint16_t>(k)));
    const Bytes stream = zt::channel_stream(frames);
    // With a two-byte length ahead of each frame the stream is 25 * 51 + 1027 + 10 + 10 * 99 =
    // 3302 bytes. It has to span several reads, or no record would be cut by a read's end.
    ASSERT_GT(stream.size(), 3u * CHANNEL_READ_SIZE);
    std::vector<DrainEnd> ends;
    const std::string out = drain_all(zt::pipe_reads(stream), &ends);
    EXPECT_EQ(g_frames, frames);
    EXPECT_EQ(std::count(ends.begin(), ends.end(), DrainEnd::Dropped), 0);
    EXPECT_EQ(count_of(out, "ERROR2"), 0);
}

// Register values are the SU's, and a SCADA master writes the holding ones:
// whatever they spell, a frame that carries them is one frame, applied as the
// block it is, and nothing inside it ever acts as a frame of its own.
TEST_F(ChannelReader, RegisterValuesThatSpellFramesStayInsideTheirBlock) {
    DataRegs[DW_SU_TYPE] = 2;
    DataRegs[DW_PROTOCOL] = 0;  // window A
    DataRegs[DW_SU_ADDRESS] = 5;
    DataRegs[DW_CONNECTION] = 1;
    // The CRC of a block frame's first three bytes, as two register bytes:
    // a reader that cut frames by their CRC saw a frame end right there.
    const uint16_t closing = [] {
        // The header of a 45-register block from address 5, 90 being its byte count.
        const Bytes head{5, 0x03, 90};
        const uint16_t crc = CRC16(head.data(), 3);
        // A Modbus CRC travels low byte first, a register high byte first. Swapping the halves
        // makes the register's bytes equal to the CRC as sent, so the header and the first
        // register together pass a CRC check on their own.
        return static_cast<uint16_t>((crc & 0xFF) << 8 | crc >> 8);
    }();
    // Packs bytes into registers, high byte first, so that they appear in the block exactly as
    // given. An odd last byte gets a zero low half: 13 bytes give 7 registers.
    auto words = [](const Bytes& b) {
        std::vector<uint16_t> w;
        for (size_t k = 0; k + 1 < b.size(); k += 2) w.push_back(static_cast<uint16_t>(b[k] << 8 | b[k + 1]));
        if (b.size() % 2) w.push_back(static_cast<uint16_t>(b.back() << 8));
        return w;
    };
    struct Case {
        const char* name;
        std::vector<uint16_t> first;  // registers 544 on; the rest of the 45 count up
    };
    // The forged content starts at register 544, straight after the three header bytes. The cases
    // that begin with the closing bytes complete that header to a valid short frame. The last case
    // holds values that could pass for record lengths, such as 0x0401, which is 1025.
    std::vector<Case> cases{
        {"a status frame losing the SU, twice", {0xe10a, 0x0503, 0xff09, 0xff00, 0xe5a8, 0x0503, 0xff09, 0xff00}},
        {"a status frame after a closing CRC", words(cat({{static_cast<uint8_t>(closing >> 8), static_cast<uint8_t>(closing)},
                                                           status_frame(5, 0)}))},
        {"an input block setting register 256", words(cat({{static_cast<uint8_t>(closing >> 8), static_cast<uint8_t>(closing)},
                                                            zt::with_crc({5, 0x04, 0x02, 0xde, 0xad, 0x01, 0x00}), {0, 0}}))},
        {"a record of its own", words(zt::channel_record(status_frame(5, 0)))},
        {"a record after a closing CRC", words(cat({{static_cast<uint8_t>(closing >> 8), static_cast<uint8_t>(closing)},
                                                     zt::channel_record(block_frame(5, 4, 256, 1, 0xdead))}))},
        {"lengths that would end the block early", {0x0000, 0x0004, 0xFFFF, 0x0401, 0x0008}},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> values = c.first;
        while (values.size() < 45) values.push_back(static_cast<uint16_t>(0x3000 + values.size()));
        const Bytes block = holding_block(5, values);
        clear_pools(board_.pools);
        g_frames.clear();
        // The status frame behind the block is found only if the block ends at the right byte. The
        // sink records each frame and also applies it, so both the cutting and the effect on the
        // registers can be checked.
        const Outcome o = drain(zt::pipe_reads(zt::channel_stream({block, status_frame(5, 1)})), true,
                                [](BoardProcess& b, int len, const uint8_t* f) {
                                    record(b, len, f);
                                    reg_maps_update(b, len, f);
                                });
        EXPECT_EQ(g_frames, (std::vector<Bytes>{block, status_frame(5, 1)})) << c.name;
        EXPECT_EQ(count_of(o.out, "ERROR2"), 0) << c.name;
        EXPECT_EQ(DataRegs[DW_CONNECTION], 1) << c.name;
        for (size_t k = 0; k < values.size(); ++k)
            EXPECT_EQ(board_.pools.Holding_Regs_Pull[k], values[k]) << c.name << ", register " << 544 + k;
        EXPECT_EQ(board_.pools.Input_Regs_Pull[0], 0) << c.name << ": register 256 was never sent";
    }
}

// Bytes that are no record of the poller's (another writer, a bug) cannot be
// told from the records around them: everything up to the pipe's next empty
// moment goes, with the dump, and the first record written after it applies.
TEST_F(ChannelReader, BytesThatAreNoRecordAreDroppedUpToTheNextEmptyPipe) {
    const Bytes good = block_frame(3, 4, 256, 10, 0x1000), next = status_frame(3, 1);
    Bytes bad_crc = zt::channel_record(status_frame(3, 0));
    // One flipped bit in the last CRC byte; length and contents stay intact, so it takes the CRC
    // check to reject the record.
    bad_crc.back() ^= 1;
    Bytes cut_short = zt::channel_record(good);
    // The length still promises 27 bytes but 26 are there, so the first byte of the next record
    // falls into this one.
    cut_short.pop_back();
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Lengths are two bytes, high byte first: 0x0003 is too small for a frame, and 0x0402 is 1026,
    // one above CHANNEL_MAX_FRAME.
    const Case cases[] = {
        {"length below any frame", {0x00, 0x03, 3, 0x03, 0xFF}},
        {"length above any frame", {0x04, 0x02, 3, 0x03, 0xFF}},
        {"a frame whose CRC fails", bad_crc},
        {"a record cut short", cut_short},
    };
    for (const Case& c : cases) {
        for (const bool in_full_reads : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (in_full_reads ? ", with full reads after it" : ", in a short read"));
            g_frames.clear();
            // A record before the bytes applies; what follows them up to the
            // end of a short read does not, however much it looks like records.
            Bytes stream = cat({zt::channel_record(good), c.bytes});
            // Here the dropping has to go on over several full reads, since a full read does not
            // show that the pipe is empty.
            if (in_full_reads)
                while (stream.size() < 3 * CHANNEL_READ_SIZE) stream = cat({stream, zt::channel_record(good)});
            stream = cat({stream, zt::channel_record(good)});
            std::vector<Bytes> reads = zt::pipe_reads(stream);
            // A read shorter than CHANNEL_READ_SIZE is the sign of an empty pipe. If the stream
            // happens to end on a full read, an empty one supplies that sign.
            if (reads.back().size() == CHANNEL_READ_SIZE) reads.push_back({});
            std::vector<DrainEnd> ends;
            const std::string out = drain_all(reads, &ends);
            EXPECT_EQ(g_frames, (std::vector<Bytes>{good}));
            // However many reads the dropping covers, it is reported once and dumped once.
            EXPECT_EQ(std::count(ends.begin(), ends.end(), DrainEnd::Dropped), 1);
            EXPECT_EQ(count_of(out, "!!!!!!!!!!!!!ERROR2"), 1) << out.substr(0, 300);
            // The same board_ goes on, so this shows that the dropping is over and that no
            // leftover bytes stick to the new record.
            const Outcome later = drain({zt::channel_record(next)});
            EXPECT_EQ(later.end, DrainEnd::Done);
            EXPECT_EQ(g_frames, (std::vector<Bytes>{good, next}));
        }
    }
}

TEST_F(ChannelReader, LongestSilenceIsKeptWhenDataComeBack) {
    // No data at all, with error_at_end changing on each pass: both kinds of pass count as
    // silence.
    for (int pass = 0; pass < 50; ++pass) drain({}, pass % 2 == 0);
    EXPECT_EQ(board_.modbus_master_absent_connection_counter, 50);
    drain({zt::channel_record(status_frame(3, 1))});
    EXPECT_EQ(board_.modbus_master_absent_connection_counter_max, 50);
    EXPECT_EQ(board_.modbus_master_absent_connection_counter, 0);
    for (int pass = 0; pass < 7; ++pass) drain({});
    drain({zt::channel_record(status_frame(3, 1))});
    EXPECT_EQ(board_.modbus_master_absent_connection_counter_max, 50) << "a shorter silence does not lower it";
}

TEST_F(ChannelReader, ActivityCounterWrapsAt16Bits) {
    // The next scan that finds a frame gives 0, not the 1 a new board starts with.
    board_.activity_counter = 65535;
    drain({zt::channel_record(status_frame(3, 1))});
    EXPECT_EQ(board_.activity_counter, 0);
}

// The poller's writer and the board's reader through a real pipe, with the
// kernel cutting the reads: frames of random register values, random lengths
// and random moments of reading come out exactly as they went in.
TEST_F(ChannelReader, WhatThePollerWritesIsWhatTheBoardReads) {
    int ends[2];
    // Non-blocking at both ends: reading the empty pipe returns at once and so ends the drain
    // loop, and writing to a full one fails instead of hanging a test that has no second thread to
    // empty it.
    ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
    ::Poller poller;
    poller.to_server_fifo = ends[1];
    // A fixed seed gives the same frames in each run, so a failing round can be repeated.
    std::mt19937 rng(20270104);
    std::vector<Bytes> sent;
    auto read_pipe = [](void* fd, uint8_t* dst, size_t max) { return read(*static_cast<int*>(fd), dst, max); };
    for (int round = 0; round < 400; ++round) {
        const int burst = 1 + static_cast<int>(rng() % 12);
        for (int k = 0; k < burst; ++k) {
            // Positions 0, 5 and 10 of a burst may have up to 509 registers, the others up to 45.
            // The largest burst is 3 * 1027 + 9 * 99 = 3972 bytes with its lengths.
            const int regs = 1 + static_cast<int>(rng() % (k % 5 == 0 ? 509 : 45));
            Bytes f{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng() % 2 ? 3 : 4), static_cast<uint8_t>(2 * regs)};
            // Two bytes more than the values need, for the first register's number.
            for (int r = 0; r < 2 * regs + 2; ++r) f.push_back(static_cast<uint8_t>(rng()));
            f = zt::with_crc(f);
            // A refused frame is not put into sent, so the comparison covers just what the writer
            // accepted.
            if (!write_channel_frame(poller, f.data(), static_cast<int>(f.size()))) break;
            sent.push_back(f);
        }
        testing::internal::CaptureStdout();
        for (DrainEnd e = DrainEnd::Done; e == DrainEnd::Done || e == DrainEnd::Dropped;) {
            e = channel_drain(board_, read_pipe, &ends[0], record);
        }
        EXPECT_EQ(count_of(testing::internal::GetCapturedStdout(), "ERROR2"), 0);
        ASSERT_EQ(g_frames.size(), sent.size()) << "round " << round;
    }
    EXPECT_EQ(g_frames, sent);
    // Keeps the test from passing with hardly any frames accepted; 400 rounds of 6.5 frames on
    // average make about 2600.
    EXPECT_GT(sent.size(), 1000u);
    close(ends[0]);
    close(poller.to_server_fifo);
}

struct UpdateCase {
    const char* name;
    Bytes frame;
    int word;
    uint16_t expected;
};

TEST_F(ChannelReader, EachFrameKindChangesWhatItNames) {
    DataRegs[DW_CONNECTION] = 0;
    DataRegs[DW_ARCHIVE_STATUS] = 0;
    // The cases run in order on the same registers: the ignored status 2 expects the 1 left by the
    // case before it, so reordering them changes what they prove.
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
    // The board's own address is 3 here, so the 7 in the lines must come from the frame. State 5
    // is neither on nor off and prints nothing.
    work_mode = 1;
    testing::internal::CaptureStdout();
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
    // The words set are the fewest of count / 2, the words in the frame and 22. Count 10 gives 5
    // words, 50 to 54; count 44 with 3 words gives 50 to 52, so the CRC is not taken for a word;
    // count 200 with 60 words stops at 71.
    const Case cases[] = {{44, 22, 71}, {42, 21, 70}, {200, 60, 71}, {10, 22, 54}, {44, 3, 52}};
    for (const Case& c : cases) {
        // Words not set are expected at their start values, which the previous case may have
        // overwritten.
        init_regs();
        // A marker beyond word 71 that must survive identification frames of excessive length.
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
    const Bytes in = block_frame(3, 4, 256, 10, 0x4100);
    const Bytes hold = block_frame(3, 3, 544, 5, 0x3220);
    const Bytes devid = zt::with_crc({3, 0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x03, 'S', 'I', 'M'});
    const Bytes other = zt::with_crc({3, 0x06, 0x00, 0x01, 0x12, 0x34});
    for (const Bytes* f : {&in, &hold, &devid, &other}) reg_maps_update(board_, static_cast<int>(f->size()), f->data());
    for (int k = 0; k < 10; ++k) EXPECT_EQ(board_.pools.Input_Regs_Pull[static_cast<size_t>(k)], 0x4100 + k);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(board_.pools.Holding_Regs_Pull[static_cast<size_t>(k)], 0x3220 + k);
    // Five registers were sent, so neither the first register's number nor the CRC behind them may
    // be stored as a sixth value.
    EXPECT_EQ(board_.pools.Holding_Regs_Pull[5], 0);
    EXPECT_EQ(board_.pools.Regs_2b_Pull[0], 0);
    // The whole frame is kept from entry 2 on, CRC included, and entry 1 holds its length, 13 + 2
    // = 15.
    EXPECT_EQ(board_.pools.Regs_2b_Pull[1], devid.size());
    EXPECT_TRUE(std::equal(devid.begin(), devid.end(), board_.pools.Regs_2b_Pull.begin() + 2));
    // A function-3 frame that only looks half like a status frame is a block.
    const Bytes odd = zt::with_crc({3, 0x03, 0xFF, 0x07, 0xFF, 0x01, 0x02, 0x20});
    // FF after function 3 matches a status frame, but the next byte is 07 and not 09, so the 01
    // further on must not be taken for a state.
    reg_maps_update(board_, static_cast<int>(odd.size()), odd.data());
    EXPECT_EQ(DataRegs[DW_CONNECTION], 0);
}

// The drain on the real FIFO: records applied, the read end reopened when a
// read fails, and a foreign write dropped without losing what comes after it.
TEST_F(ChannelReader, MasterConnectionJobReadsTheFifoAndReopensIt) {
    zt::SimRoot& root = zt::unit_root();
    const std::string fifo = root.path("tmp/fifo_chanel");
    // mkfifo fails on a name that exists, so a FIFO left behind is removed first.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0777), 0);
    // The read end comes first: a non-blocking open for writing fails while nobody has the FIFO
    // open for reading.
    board_.from_master_fifo = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ::Poller poller;
    poller.to_server_fifo = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(poller.to_server_fifo, 0);
    auto put = [&](const Bytes& f) { ASSERT_TRUE(write_channel_frame(poller, f.data(), static_cast<int>(f.size()))); };

    testing::internal::CaptureStdout();
    put(status_frame(3, 1));
    master_connection_job(board_);
    EXPECT_EQ(DataRegs[DW_CONNECTION], 1);
    EXPECT_EQ(board_.activity_counter, 2);

    // As the write end is open, reading the empty FIFO fails instead of reporting end of file, and
    // that leads to the reopening.
    master_connection_job(board_);  // empty pipe
    EXPECT_EQ(board_.modbus_master_absent_connection_counter, 1);
    EXPECT_GE(fcntl(board_.from_master_fifo, F_GETFD), 0) << "reopened";

    // 0x5A5A as a length is 23130, far above 1025, so the first two bytes already rule this out as
    // a record. It fills two reads, hence the several passes below.
    const Bytes foreign(2 * CHANNEL_READ_SIZE, 0x5A);
    ASSERT_EQ(write(poller.to_server_fifo, foreign.data(), foreign.size()), static_cast<ssize_t>(foreign.size()));
    for (int pass = 0; pass < 3; ++pass) master_connection_job(board_);
    EXPECT_EQ(board_.activity_counter, 2) << "nothing of the foreign write applied";
    put(status_frame(3, 0));
    master_connection_job(board_);
    EXPECT_EQ(DataRegs[DW_CONNECTION], 0);
    EXPECT_EQ(count_of(testing::internal::GetCapturedStdout(), "!!!!!!!!!!!!!ERROR2"), 1);
    close(poller.to_server_fifo);
    close(board_.from_master_fifo);
    // The closed number may be given to another file, so the board must not keep it.
    board_.from_master_fifo = -1;
    unlink(fifo.c_str());
}

}  // namespace
