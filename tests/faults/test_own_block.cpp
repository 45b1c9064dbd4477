// SCADA writes aimed at the board's own block (0xF000..0xF00F) that must not
// take the board off the line or change it half-way.
#include "pad.h"

namespace {

using namespace zf;

// Found at 1, the SU reports 246, the address under which the own block is read.
const std::vector<std::string> kSu = su_reporting_246();
constexpr unsigned kFirst = 0xF000;

class OwnBlock : public Pad {
protected:
    void SetUp() override {
        Pad::SetUp();
        start(kSu);
        ASSERT_TRUE(serving(246, 3, 0xF009, {1})) << diag();
    }
};

TEST_F(OwnBlock, ConnectionStateWrittenToZeroIsAcknowledgedAndTheBoardStaysOnTheLine) {
    const Bytes write = write_one(246, 0xF009, 0);
    ASSERT_EQ(ask(write), write) << diag();
    EXPECT_EQ(read_regs(246, 3, 0xF009, 1), Words{1}) << "the poller's word, not the master's";
    EXPECT_EQ(read_regs(246, 3, 544, 4), su_values(3, 544, 4)) << "still answering";
}

// Words the board alone keeps: a write that reached them shows in a read-back.
// The others (SCADA speed, SU clock, connection state, SU address) follow
// the poll, or are constants, and are written with what they hold.
bool witness(unsigned reg) {
    return reg == 0xF000 || reg == 0xF001 || reg == 0xF002 || reg == 0xF003 || reg == 0xF00A || reg == 0xF00C;
}

TEST_F(OwnBlock, MultipleWriteRunningPastTheBlockIsRefusedAndChangesNoWord) {
    struct Case {
        unsigned start, count;
    };
    const Case cases[] = {{0xF00C, 5}, {0xF00F, 2}, {0xF002, 15}, {0xF000, 17}};
    for (const Case& c : cases) {
        char name[48];
        snprintf(name, sizeof name, "start 0x%04X, %u registers", c.start, c.count);
        SCOPED_TRACE(name);
        const std::optional<Words> before = read_regs(246, 3, kFirst, 16);
        ASSERT_TRUE(before) << diag();
        Bytes frame{246, 16, hi(c.start), lo(c.start), hi(c.count), lo(c.count), static_cast<uint8_t>(2 * c.count)};
        for (unsigned reg = c.start; reg < c.start + c.count; ++reg) {
            const bool own = reg <= 0xF00F;
            const uint16_t held = own ? (*before)[reg - kFirst] : 0;
            const unsigned value = !own ? 0x1234u : witness(reg) ? held ^ 0x5A00u : held;
            frame.push_back(hi(value));
            frame.push_back(lo(value));
        }
        EXPECT_EQ(ask(zt::with_crc(frame)), zt::with_crc({246, 0x90, 2}));
        const std::optional<Words> after = read_regs(246, 3, kFirst, 16);
        ASSERT_TRUE(after) << diag();
        for (unsigned reg = kFirst; reg <= 0xF00F; ++reg) {
            if (witness(reg)) {
                EXPECT_EQ((*after)[reg - kFirst], (*before)[reg - kFirst]) << std::hex << reg;
            }
        }
    }
}

}  // namespace
