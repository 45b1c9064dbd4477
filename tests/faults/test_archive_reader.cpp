// The archive as the SCADA master reads it with the archive functions, from
// the real board: what the writer wrote, and never a file a symlink at the
// archive's name points to.
#include <array>

#include "archive_pad.h"

namespace {

using namespace zf;

const Words kServed = su_values(3, 544, 2);

unsigned from_hex(const std::string& s) { return static_cast<unsigned>(std::strtoul(s.c_str(), nullptr, 16)); }
// The six search values of a record's time stamp, as its text carries them.
std::array<unsigned, 6> stamp_of(const std::string& record) {
    return {from_hex(record.substr(4, 4)), from_hex(record.substr(8, 2)), from_hex(record.substr(10, 2)),
            from_hex(record.substr(12, 4)), from_hex(record.substr(16, 2)), from_hex(record.substr(18, 2))};
}

class ArchiveReader : public ArchivePad {};

TEST_F(ArchiveReader, ScadaFunctionsServeWhatTheWriterWrote) {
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

// The measurement archive goes out to the SCADA master as it is on flash: a
// symlink in its place must not hand out the file it names.
TEST_F(ArchiveReader, SymlinkAtTheMeasurementArchiveIsNotServedToTheScadaMaster) {
    const std::string secret = "root:not-for-the-scada-master!!\n";  // 32 bytes: 8 records of one word pair
    zt::write_file(root_.path("secret.txt"), secret);
    ASSERT_EQ(chmod(root_.path("secret.txt").c_str(), 0600), 0);
    fs::create_directories(root_.app() + "ARCHIVES");
    fs::create_symlink(root_.path("secret.txt"), root_.app() + "ARCHIVES/zrn_arch");
    start(online_su({"--record-len", "1"}));
    ASSERT_TRUE(serving(7, 3, 544, kServed)) << diag();
    // Function 52, block 2, parameter 0, records 0 to 7.
    const Bytes reply = ask(zt::with_crc({7, 52, 2, 0, 0, 0, 0, 0, 0, 8}));
    ASSERT_FALSE(reply.empty()) << diag();
    EXPECT_EQ(std::string(reply.begin(), reply.end()).find("not-for-the-scada"), std::string::npos) << hex(reply);
}

}  // namespace
