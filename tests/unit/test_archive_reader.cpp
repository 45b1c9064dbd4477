// The archive as the SCADA master reads it (functions 50 to 52): blocks,
// counts and records straight from the files on flash and the last settings
// message, whatever state those are in.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "jobs/board/board_process.h"
#include "base/register_map.h"
#include "jobs/board/archive_reader.h"
#include "jobs/board/board_process.h"
#include "scoped_home.h"
#include "sim_root.h"

namespace {

// One record of R registers: register 0, the time stamp in registers 1..4,
// then filler that tells the record apart.
std::string record(int r, int yy, int mm, int dd, int hh, int mi, int ss, int tag) {
    char buf[32];
    std::string text = "0000";
    snprintf(buf, sizeof buf, "%04x%02x%02x%04x%02x%02x", yy, mm, dd, hh, mi, ss);
    text += buf;
    for (int k = 5; k < r; ++k) {
        snprintf(buf, sizeof buf, "%04x", (tag * 31 + k) & 0xFFFF);
        text += buf;
    }
    return text;
}

class ArchiveReader : public ::testing::Test {
protected:
    void SetUp() override {
        zt::ScopedHome::use(root_.app(), {"ARCHIVES"});
        DataRegs[DW_SU_TYPE] = 1;
        DataRegs[DW_RECORD_LEN] = 26;
        DataRegs[DW_SETTINGS_LEN] = 300;
        // The archive as the writer leaves it: noted with the SU's record length.
        zt::write_file(file("record_len"), "26\n");
    }
    std::string file(const char* name) const { return root_.app() + "ARCHIVES/" + name; }
    // n records stamped one hour apart from 10:00 on 1 March 2024, tags from `tag`.
    std::string records(int n, int tag, int r = 26) const {
        std::string out;
        for (int i = 0; i < n; ++i) out += record(r, 24, 3, 1, 10 + (tag + i) % 14, 0, 0, tag + i);
        return out;
    }
    std::string read_block(uint16_t block, uint32_t first, uint32_t count) {
        std::vector<uint8_t> out(4097, 0xEE);
        const uint32_t got = get_arch_data(board_, block, 0, first, count, out);
        return std::string(reinterpret_cast<const char*>(out.data()), got);
    }
    zt::SimRoot root_;
    BoardProcess board_;
};

TEST_F(ArchiveReader, BlocksAndRecordSizesByType) {
    memset(board_.mymsg.mtext, 'c', 4 * 300);  // the settings message of all 300 registers
    zt::write_file(file("zrn_arch"), records(5, 0) + "12");  // a record being appended is not counted yet
    zt::write_file(file("fast_arch"), std::string(2400, 'a'));
    struct Case {
        uint16_t type;
        uint16_t blocks;
        uint32_t fast_blocks;
    } cases[] = {{1, 3, 0}, {2, 3, 0}, {3, 4, 2}, {4, 4, 2}, {0, 3, 0}};
    for (const auto& c : cases) {
        DataRegs[DW_SU_TYPE] = c.type;
        EXPECT_EQ(get_arch_blocks_number(), c.blocks) << "type " << c.type;
        EXPECT_EQ(get_arch_block_size(board_, 0), 1u);
        EXPECT_EQ(get_arch_block_size(board_, 1), 280u) << "the last 20 settings registers are never served";
        EXPECT_EQ(get_arch_block_size(board_, 2), 5u);
        EXPECT_EQ(get_arch_block_size(board_, 3), c.fast_blocks) << "type " << c.type;
        EXPECT_EQ(get_arch_block_size(board_, 4), 0u);
        EXPECT_EQ(get_blocks_record_size(0), 73);
        EXPECT_EQ(get_blocks_record_size(1), 4);
        EXPECT_EQ(get_blocks_record_size(2), 104);
        EXPECT_EQ(get_blocks_record_size(3), 1020);
        EXPECT_EQ(get_blocks_record_size(9), 0);
    }
}

TEST_F(ArchiveReader, HeaderLineWhateverTheRecordsAsked) {
    const uint16_t words[] = {1, 2, 0x1F, 0x22C, 0, 0, 0, 0xABCD};
    const int at[] = {DW_IDENTITY_1, DW_IDENTITY_2, DW_WELL_PAD, DW_WELL, DW_IDENTITY_3, DW_IDENTITY_4, DW_IDENTITY_5, DW_IDENTITY_6};
    for (int i = 0; i < 8; ++i) DataRegs[at[i]] = words[i];
    for (uint32_t first : {0u, 7u, 0xFFFFFFu})
        EXPECT_EQ(read_block(0, first, first + 3), "A0-0001-0002-001F-022C-0000-0000-0000-0000-0000-ABCD-0000-0000-0000-0002:");
}

TEST_F(ArchiveReader, MeasurementsRunOnFromTheOldGenerationIntoTheCurrentOne) {
    const std::string old_text = records(3, 0), current = records(2, 3);
    zt::write_file(file("old_zrn_arch"), old_text);
    zt::write_file(file("zrn_arch"), current);
    ASSERT_EQ(get_arch_block_size(board_, 2), 5u);
    EXPECT_EQ(read_block(2, 1, 4), old_text.substr(104) + current) << "records 1, 2 of old, then 0, 1 of current";
    EXPECT_EQ(read_block(2, 3, 2), current);
    EXPECT_EQ(read_block(2, 4, 1), current.substr(104));
    EXPECT_EQ(read_block(2, 4, 2), current.substr(104)) << "a read past the end stops short, unpadded";
    std::vector<uint8_t> out(1024);
    EXPECT_EQ(ReadMeasureData(4, out, 2 * 104), 104u);
}

TEST_F(ArchiveReader, MissingAndTornFilesCountOnlyWholeRecords) {
    EXPECT_EQ(get_arch_block_size(board_, 2), 0u);
    EXPECT_EQ(read_block(2, 0, 1), "");
    EXPECT_EQ(FindIndexInBlock(2, 24, 3, 1, 10, 0, 0), 0u) << "an empty archive searches to 0";
    zt::write_file(file("zrn_arch"), records(2, 0) + std::string(50, '7'));
    EXPECT_EQ(get_arch_block_size(board_, 2), 2u);
    EXPECT_EQ(read_block(2, 1, 1), records(2, 0).substr(104));
    EXPECT_EQ(read_block(2, 2, 1), "") << "the torn tail is never served as a record";
}

TEST_F(ArchiveReader, SearchFindsTheFirstRecordNotEarlierThanTheKey) {
    zt::write_file(file("zrn_arch"), record(26, 24, 3, 1, 10, 0, 0, 1) + record(26, 24, 3, 1, 11, 0, 0, 2) +
                                         record(26, 24, 3, 1, 12, 0, 0, 3));
    struct Case {
        uint8_t k[6];
        uint32_t index;
    } cases[] = {{{24, 3, 1, 11, 30, 0}, 2}, {{24, 3, 1, 11, 0, 0}, 1}, {{23, 12, 31, 0, 0, 0}, 0},
                 {{24, 3, 2, 0, 0, 0}, 3},   {{24, 3, 1, 10, 0, 0}, 0}, {{24, 3, 1, 12, 0, 1}, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(FindIndexInBlock(2, c.k[0], c.k[1], c.k[2], c.k[3], c.k[4], c.k[5]), c.index)
            << int(c.k[0]) << "-" << int(c.k[1]) << "-" << int(c.k[2]) << " " << int(c.k[3]) << ":" << int(c.k[4]);
    for (uint16_t block : {0, 1, 3, 7}) EXPECT_EQ(FindIndexInBlock(block, 24, 3, 1, 11, 0, 0), 0u);
}

// An SU with records longer than 255 registers: searched and served whole,
// never read past a buffer.
TEST_F(ArchiveReader, RecordsLongerThan255RegistersAreSearchedAndServed) {
    DataRegs[DW_RECORD_LEN] = 300;
    zt::write_file(file("record_len"), "300\n");
    const std::string a = record(300, 24, 3, 1, 10, 0, 0, 1), b = record(300, 24, 3, 1, 11, 0, 0, 2);
    zt::write_file(file("zrn_arch"), a + b);
    EXPECT_EQ(get_blocks_record_size(2), 1200);
    EXPECT_EQ(FindIndexInBlock(2, 24, 3, 1, 10, 30, 0), 1u);
    EXPECT_EQ(read_block(2, 1, 1), b);
    std::vector<uint8_t> small(600);
    EXPECT_EQ(ReadMeasureData(0, small, 1200), 0u) << "a buffer too small for one record gets none";
}

TEST_F(ArchiveReader, FastArchiveInBlocksOf1020) {
    DataRegs[DW_SU_TYPE] = 3;
    std::string fast;
    for (int i = 0; i < 2400; ++i) fast += "0123456789abcdef"[(i / 7) % 16];
    zt::write_file(file("fast_arch"), fast);
    EXPECT_EQ(get_arch_block_size(board_, 3), 2u) << "the last 90 registers are not reachable";
    EXPECT_EQ(read_block(3, 1, 1), fast.substr(1020, 1020));
    EXPECT_EQ(read_block(3, 0, 2), fast.substr(0, 2040));
    EXPECT_EQ(read_block(3, 2, 1), "");
}

// Block 1 advertises and serves only what the last settings message carried.
TEST_F(ArchiveReader, SettingsAdvertisedAndServedOnlyFromTheTextReceived) {
    EXPECT_EQ(get_arch_block_size(board_, 1), 0u) << "no settings message yet";
    EXPECT_EQ(read_block(1, 0, 1), "");
    std::string text;
    for (int i = 0; i < 10; ++i) text += "a0" + std::string(1, "0123456789"[i]) + "f";
    memcpy(board_.mymsg.mtext, text.data(), text.size());
    EXPECT_EQ(get_arch_block_size(board_, 1), 10u);
    EXPECT_EQ(read_block(1, 0, 10), text);
    EXPECT_EQ(read_block(1, 9, 1), "a09f");
    EXPECT_EQ(read_block(1, 8, 3), "") << "registers beyond the text are not passed off as NUL bytes";
    struct Case {
        uint16_t n;
        uint32_t size;
    };
    // A full text of 1000 registers: the SU's last 20 are never served, and
    // an SU of more than 1000 has the 1000 the board carries.
    memset(board_.mymsg.mtext, 'b', sizeof board_.mymsg.mtext);
    for (const Case c : {Case{300, 280}, Case{1000, 980}, Case{1200, 1000}, Case{15, 0}}) {
        SCOPED_TRACE(c.n);
        DataRegs[DW_SETTINGS_LEN] = c.n;
        EXPECT_EQ(get_arch_block_size(board_, 1), c.size);
        if (c.size > 0) {
            EXPECT_EQ(read_block(1, c.size - 1, 1), "bbbb") << "the last record advertised is served";
        }
    }
    EXPECT_EQ(read_block(1, 1000, 1), "");
}

// Records are served only with the length the archive was written with: an
// SU replaced by one of another record length sees none of the old records,
// whatever the files' sizes divide by, nor does one that meets an archive
// without a note before the writer has taken it on.
TEST_F(ArchiveReader, AnArchiveOfAnotherRecordLengthServesNothing) {
    const std::string four = records(4, 0);
    zt::write_file(file("zrn_arch"), four);
    struct Case {
        const char* note;  // nullptr: none (an archive kept before lengths were noted)
        uint32_t records;
    };
    for (const Case c : {Case{"26\n", 4}, Case{nullptr, 0}, Case{"52\n", 0}, Case{"13\n", 0}, Case{"26", 0}, Case{"", 0}}) {
        SCOPED_TRACE(c.note ? c.note : "no note");
        std::filesystem::remove(file("record_len"));
        if (c.note != nullptr) zt::write_file(file("record_len"), c.note);
        EXPECT_EQ(get_arch_block_size(board_, 2), c.records);
        EXPECT_EQ(get_blocks_record_size(2), 104) << "the record size stays the SU's";
        EXPECT_EQ(read_block(2, 0, 1), c.records ? four.substr(0, 104) : "");
        EXPECT_EQ(FindIndexInBlock(2, 24, 3, 1, 11, 0, 0), c.records ? 1u : 0u);
    }
}

}  // namespace
