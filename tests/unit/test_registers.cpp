/*
 * Checks how register values travel between Modbus frames, the register pools and the board's own
 * words in DataRegs. The device type and protocol words select a window, the window gives a base,
 * and a frame's registers are stored at register number minus base, or not at all if they do not
 * fit. DataRegs is global, so the fixture sets it up again before each test, and a test selects
 * its type and protocol before it passes a frame on. The last test covers the separate address
 * block through which DataRegs itself is read and written.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/register_map.h"
#include "jobs/board/board_process.h"

namespace {

// A block frame as the poller writes it: address, function, byte count, data,
// start register high/low, two CRC bytes (not checked by the update).
std::vector<uint8_t> block_frame(uint8_t function, int start, int count, uint16_t first_value) {
    // The values rise by one per register, so a shifted or swapped register shows at once. Ten
    // registers give 3 + 20 + 4 = 27 bytes. The byte count is a single byte, which limits count to
    // 127.
    std::vector<uint8_t> f{1, function, static_cast<uint8_t>(2 * count)};
    for (int i = 0; i < count; ++i) {
        const uint16_t v = static_cast<uint16_t>(first_value + i);
        f.push_back(static_cast<uint8_t>(v >> 8));
        f.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    // A Modbus read reply does not say which registers it holds, so the start register travels
    // behind the data, where the update looks for it.
    f.push_back(static_cast<uint8_t>(start >> 8));
    f.push_back(static_cast<uint8_t>(start & 0xFF));
    f.push_back(0xAA);
    f.push_back(0x55);
    return f;
}

class RegisterMap : public ::testing::Test {
protected:
    // Gives every test empty pools and the start values, whatever the previous test wrote into
    // DataRegs. The protocol is set after the calls, so that their result does not replace it.
    void SetUp() override {
        clear_pools(pools_);
        init_regs();
        data_rate_set();
        DataRegs[DW_PROTOCOL] = 0;
    }
    RegisterPools pools_;
    // Must come before an update call, as the base is worked out from these two words.
    void select(uint16_t type, uint16_t protocol) {
        DataRegs[DW_SU_TYPE] = type;
        DataRegs[DW_PROTOCOL] = protocol;
    }
};

TEST_F(RegisterMap, StartValues) {
    EXPECT_EQ(DataRegs[0], 0xFFFF);
    EXPECT_EQ(DataRegs[1], 0xFFFF);
    EXPECT_EQ(DataRegs[2], 112);
    EXPECT_EQ(DataRegs[3], 5);
    EXPECT_EQ(DataRegs[9], 0);
    EXPECT_EQ(DataRegs[10], 1);
    EXPECT_EQ(DataRegs[50], 0xFFFF);
    EXPECT_EQ(DataRegs[51], 1);
    EXPECT_EQ(BoardProcess{}.old_asu_data_rate, 0xFFFF) << "the SCADA line never opened yet";
    for (int w : {4, 8, 11, 12, 49, 52, 53, 54, 55, 63, 70}) EXPECT_EQ(DataRegs[w], 0) << "word " << w;
    for (const auto& d : DataDesc) EXPECT_EQ(d.flags & DESC_LOAD_SETTINGS, 0);
}

// Calling init_regs again is a full reset: 77 in a word without a start value becomes 0, and a
// changed word returns to its start value.
TEST_F(RegisterMap, InitOverwritesWordsWithoutStartValue) {
    DataRegs[20] = 77;
    DataRegs[10] = 6;
    init_regs();
    EXPECT_EQ(DataRegs[20], 0);
    EXPECT_EQ(DataRegs[10], 1);
}

// The same protocol number means different windows for different types: protocol 1 is A for types
// 3 and 4 but B for type 1. C and None both have base 0, so only reg_window tells an identified
// device from an unknown one.
TEST_F(RegisterMap, WindowFromTypeAndProtocol) {
    struct Case {
        uint16_t type, protocol;
        RegWindow window;
        int input, holding;
    };
    const Case cases[] = {
        {1, 0, RegWindow::A, 256, 544},   {2, 0, RegWindow::A, 256, 544},   {3, 1, RegWindow::A, 256, 544},
        {4, 1, RegWindow::A, 256, 544},   {1, 1, RegWindow::B, 256, 544},   {4, 2, RegWindow::B, 256, 544},
        {2, 2, RegWindow::C, 0, 0},       {3, 3, RegWindow::C, 0, 0},       {3, 0, RegWindow::None, 0, 0},
        {1, 3, RegWindow::None, 0, 0},    {0, 0, RegWindow::None, 0, 0},    {5, 1, RegWindow::None, 0, 0},
        {4, 0xFFFF, RegWindow::None, 0, 0},
    };
    for (const auto& c : cases) {
        select(c.type, c.protocol);
        EXPECT_EQ(reg_window(), c.window) << "type " << c.type << " protocol " << c.protocol;
        EXPECT_EQ(input_base(), c.input) << "type " << c.type << " protocol " << c.protocol;
        EXPECT_EQ(holding_base(), c.holding) << "type " << c.type << " protocol " << c.protocol;
    }
}

TEST_F(RegisterMap, BlockFramesLandAtRegisterMinusBase) {
    select(3, 1);
    auto f = block_frame(4, 256, 10, 100);
    update_input_regs(pools_, static_cast<int>(f.size()), f.data());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(pools_.Input_Regs_Pull[i], 100 + i);
    EXPECT_EQ(pools_.Input_Regs_Pull[10], 0);

    clear_pools(pools_);
    select(1, 2);
    // The same frame under a selection with base 0: register 256 now lands at element 256 instead
    // of 0.
    update_input_regs(pools_, static_cast<int>(f.size()), f.data());
    EXPECT_EQ(pools_.Input_Regs_Pull[255], 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(pools_.Input_Regs_Pull[256 + i], 100 + i);

    select(2, 0);
    // 125 registers is the most that one Modbus read may ask for; they fill elements 0 to 124.
    auto h = block_frame(3, 544, 125, 1000);
    update_holding_regs(pools_, static_cast<int>(h.size()), h.data());
    EXPECT_EQ(pools_.Holding_Regs_Pull[0], 1000);
    EXPECT_EQ(pools_.Holding_Regs_Pull[124], 1124);
    EXPECT_EQ(pools_.Holding_Regs_Pull[125], 0);
}

// The pool has 1000 elements and the base is 544. Start 1534 with ten registers ends at element
// 999 and is stored; start 1535 would need element 1000, so none of its ten is stored. Start 543
// gives element -1, and its second register is dropped too, although it would fit.
TEST_F(RegisterMap, FramesOutsideThePoolAreDroppedWhole) {
    select(2, 0);
    struct Case {
        int start, count;
        bool stored;
    };
    const Case cases[] = {
        {543, 2, false},              // begins below the window's base
        {544 + 990, 10, true},        // ends exactly at element 999
        {544 + 991, 10, false},       // one register more
        {544 + 999, 1, true},
        {544 + 1000, 1, false},
    };
    for (const auto& c : cases) {
        clear_pools(pools_);
        // A filling that no frame here contains, so that even a partly stored frame is seen.
        pools_.Holding_Regs_Pull.fill(7);
        auto f = block_frame(3, c.start, c.count, 500);
        update_holding_regs(pools_, static_cast<int>(f.size()), f.data());
        const int first = c.start - 544;
        if (c.stored) {
            for (int i = 0; i < c.count; ++i) EXPECT_EQ(pools_.Holding_Regs_Pull[first + i], 500 + i) << c.start;
        } else {
            for (auto v : pools_.Holding_Regs_Pull) ASSERT_EQ(v, 7) << "start " << c.start << " count " << c.count;
        }
    }
}

// Type 0 matches no window, so the base is 0 and register 300 goes to element 300; data read
// before the device is known is still kept.
TEST_F(RegisterMap, WithoutIdentificationRawRegisterNumbersAreUsed) {
    select(0, 0);
    auto f = block_frame(4, 300, 2, 9);
    update_input_regs(pools_, static_cast<int>(f.size()), f.data());
    EXPECT_EQ(pools_.Input_Regs_Pull[300], 9);
    EXPECT_EQ(pools_.Input_Regs_Pull[301], 10);
}

TEST_F(RegisterMap, ShortFramesStoreNothing) {
    pools_.Input_Regs_Pull.fill(3);
    // The shortest useful frame has one register: 3 + 2 + 4 = 9 bytes. At length 0 the data
    // pointer may be null, so the length has to be tested before any byte is read.
    for (int len = 0; len <= 8; ++len) {
        std::vector<uint8_t> f(static_cast<size_t>(len), 0);
        update_input_regs(pools_, len, f.data());
    }
    for (auto v : pools_.Input_Regs_Pull) ASSERT_EQ(v, 3);
}

TEST_F(RegisterMap, ScadaWritesMirrorIntoHoldingPool) {
    // This selection has holding base 544, which is 0x220, so register 0x222 goes to element 2.
    select(2, 0);
    // Function 6 to register 0x0222, value 0x1234.
    const uint8_t f6[] = {1, 6, 0x02, 0x22, 0x12, 0x34, 0, 0};
    update_holding_regs2(pools_, 1, f6, sizeof f6);
    EXPECT_EQ(pools_.Holding_Regs_Pull[2], 0x1234);
    // Function 16 to 0x0220, two registers.
    const uint8_t f16[] = {1, 16, 0x02, 0x20, 0, 2, 4, 0xAB, 0xCD, 0x00, 0x05, 0, 0};
    update_holding_regs2(pools_, 2, f16, sizeof f16);
    EXPECT_EQ(pools_.Holding_Regs_Pull[0], 0xABCD);
    EXPECT_EQ(pools_.Holding_Regs_Pull[1], 5);
    // Count larger than the data the request carries: nothing is read past it.
    pools_.Holding_Regs_Pull.fill(0);
    // Of 11 bytes, 7 are the header and 2 are taken as the CRC. That leaves room for one register
    // where the count says two, and not even the first is stored.
    update_holding_regs2(pools_, 3, f16, 11);
    for (auto v : pools_.Holding_Regs_Pull) ASSERT_EQ(v, 0);
    // Below the base, or past the pool's end.
    const uint8_t low[] = {1, 6, 0x02, 0x1F, 0x12, 0x34};
    update_holding_regs2(pools_, 1, low, sizeof low);
    const uint8_t high[] = {1, 6, 0x06, 0x08, 0x12, 0x34};  // 0x608 - 0x220 = 1000
    update_holding_regs2(pools_, 1, high, sizeof high);
    for (auto v : pools_.Holding_Regs_Pull) ASSERT_EQ(v, 0);
}

// The first two elements hold the length, high byte first: 998 is 0x03E6. With them a frame of 998
// bytes fills the pool to element 999. One byte more is refused and leaves the earlier content and
// length as they were.
TEST_F(RegisterMap, DeviceIdentificationStoredBehindItsLength) {
    std::vector<uint8_t> f(998);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7);
    update_2b_regs(pools_, 998, f.data());
    EXPECT_EQ(pools_.Regs_2b_Pull[0], 0x03);
    EXPECT_EQ(pools_.Regs_2b_Pull[1], 0xE6);
    EXPECT_EQ(pools_.Regs_2b_Pull[2], f[0]);
    EXPECT_EQ(pools_.Regs_2b_Pull[999], f[997]);

    std::vector<uint8_t> longer(999, 0x11);
    update_2b_regs(pools_, 999, longer.data());
    EXPECT_EQ(pools_.Regs_2b_Pull[0], 0x03);
    EXPECT_EQ(pools_.Regs_2b_Pull[1], 0xE6);
    EXPECT_EQ(pools_.Regs_2b_Pull[2], f[0]);

    const uint8_t small[] = {1, 0x2B, 14, 9, 9};
    update_2b_regs(pools_, sizeof small, small);
    EXPECT_EQ(pools_.Regs_2b_Pull[0], 0);
    EXPECT_EQ(pools_.Regs_2b_Pull[1], 5);
    EXPECT_EQ(pools_.Regs_2b_Pull[6], 9);
    // Readers must go by the stored length, since a short frame does not clear what lies behind
    // it.
    EXPECT_EQ(pools_.Regs_2b_Pull[7], f[5]);  // bytes after the frame keep older content
}

TEST_F(RegisterMap, OwnBlockAddresses) {
    for (int w = 0; w < DATA_WORDS; ++w) DataRegs[w] = static_cast<uint16_t>(1000 + w);
    // Entry n belongs to the n-th address of the block. A value from 0 up is the index of a
    // DataRegs word; a negative one stands for a constant, so -11 means that the address reads as
    // 11.
    const int words[16] = {0, 1, 2, 3, 50, 55, 56, 57, 58, 9, 10, -11, 11, 51, -14, -15};
    for (unsigned a = OWN_BLOCK_FIRST; a <= OWN_BLOCK_LAST; ++a) {
        uint16_t v = 0;
        // Read before the write below: each word still holds 1000 plus its index, and a wrong
        // mapping gives a wrong number.
        ASSERT_TRUE(own_block_read(a, v));
        const int w = words[a - OWN_BLOCK_FIRST];
        EXPECT_EQ(v, w < 0 ? -w : 1000 + w) << std::hex << a;
        const bool writable = own_block_write(a, 42);
        // The connection state is the poller's alone.
        EXPECT_EQ(writable, w >= 0 && w != DW_CONNECTION) << std::hex << a;
        if (writable) {
            EXPECT_EQ(DataRegs[w], 42);
        }
    }
    // Constants stay constants after a write attempt.
    uint16_t v = 0;
    own_block_read(0xF00E, v);
    EXPECT_EQ(v, 14);
    // The addresses just before and just after the block are refused for reading and writing
    // alike.
    for (unsigned a : {0xEFFFu, 0xF010u}) {
        EXPECT_FALSE(own_block_read(a, v));
        EXPECT_FALSE(own_block_write(a, 1));
    }
}

}  // namespace
