// The register map: what the board holds about its one SU and about itself.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>

#include "base/su_types.h"

inline constexpr int POOL_SIZE = 1000;
inline constexpr int DATA_WORDS = 72;    // 71 described words and the protocol number
inline constexpr int DESC_WORDS = 71;

inline constexpr uint16_t DESC_LOAD_START = 0x0004;
inline constexpr uint16_t DESC_LOAD_SETTINGS = 0x0008;
inline constexpr uint16_t DESC_BOARD_WORD = 0x0010;

struct RegDesc {
    uint16_t start;
    uint16_t flags;
};

constexpr std::array<RegDesc, DESC_WORDS> make_data_desc() {
    std::array<RegDesc, DESC_WORDS> d{};
    d[0] = {0xFFFF, 0x0014};
    d[1] = {0xFFFF, 0x0014};
    d[2] = {101, 0x0014};
    d[3] = {5, 0x0014};
    for (int w = 4; w <= 11; ++w) d[w] = {0, 0x0014};
    d[50] = {0xFFFF, 0x0004};
    d[51] = {1, 0x0004};
    for (int w = 52; w <= 54; ++w) d[w] = {0, 0x0004};
    return d;
}
inline constexpr std::array<RegDesc, DESC_WORDS> DataDesc = make_data_desc();

// Names of the DataRegs words that several modules use.
enum DataWord : int {
    DW_BOARD_WORD_0 = 0,
    DW_BOARD_WORD_1 = 1,
    DW_SOFTWARE_VERSION = 2,
    DW_DEVICE_SPEED = 3,
    DW_CONNECTION = 9,
    DW_STATUS = 10,
    DW_POLL_FAILURES = 11,
    DW_ID_BLOCK = 50,  // first of the 21 identification words
    DW_SCADA_SPEED = 50,
    DW_SU_ADDRESS = 51,
    DW_ARCHIVE_STATUS = 52,
    DW_NEW_RECORDS = 53,
    DW_ARCHIVE_CLEAR = 54,
    DW_SU_YEAR = 55,
    DW_SU_MONTH_DAY = 56,
    DW_SU_HOUR = 57,
    DW_SU_MIN_SEC = 58,
    DW_IDENTITY_1 = 59,
    DW_IDENTITY_2 = 60,
    DW_WELL_PAD = 61,
    DW_WELL = 62,
    DW_SU_TYPE = 63,
    DW_IDENTITY_3 = 64,
    DW_IDENTITY_4 = 65,
    DW_IDENTITY_5 = 66,
    DW_IDENTITY_6 = 67,
    DW_SETTINGS_LEN = 68,
    DW_RECORD_LEN = 69,
    DW_ARCHIVE_CAPACITY = 70,
    DW_PROTOCOL = 71,
};
inline constexpr int ID_BLOCK_WORDS = 21;
inline constexpr uint16_t SOFTWARE_VERSION = 112;  // "1.0.12"

// Each process's own copy, carried across the fork: the board process
// answers the SCADA master from its words, the poller fills its own from the
// SU and sends what changed as frames, the archive process reads its
// settings from the copy of its start.
extern std::array<uint16_t, DATA_WORDS> DataRegs;

// The SU's registers as the poller's frames last brought them, which the
// board process answers SCADA reads from: the board process's alone.
// Which elements of each pool hold a value the SU sent, and the base of the
// window they were stored under: an element no block has covered holds a
// zero nobody sent, and one stored under another window's base another
// register's value; the SCADA link serves neither.
struct HeldMarks {
    std::bitset<POOL_SIZE> held;
    int base = -1;
};
struct RegisterPools {
    std::array<uint16_t, POOL_SIZE> Input_Regs_Pull{};
    std::array<uint16_t, POOL_SIZE> Holding_Regs_Pull{};
    std::array<uint8_t, POOL_SIZE> Regs_2b_Pull{};
    HeldMarks input_held;
    HeldMarks holding_held;
};

// The SU's address as the identification block gives it, as a frame carries it.
inline uint8_t device_address() { return static_cast<uint8_t>(DataRegs[DW_SU_ADDRESS] & 0xFF); }

// The layout of the current SU type and protocol number (nullptr for none),
// and its window and pool bases.
const RegLayout* current_layout();
RegWindow reg_window();
int input_base();
int holding_base();

void init_regs();
void data_rate_set();
void clear_pools(RegisterPools& pools);

// Block frames (address, function, byte count, data, start hi/lo, CRC lo/hi).
void update_input_regs(RegisterPools& pools, int len, const uint8_t* frame);
void update_holding_regs(RegisterPools& pools, int len, const uint8_t* frame);
// A SCADA write request (function 6 or 16) of n registers; req_len bounds the
// bytes that may be read from the request.
void update_holding_regs2(RegisterPools& pools, int n, const uint8_t* request, int req_len);
void update_2b_regs(RegisterPools& pools, int len, const uint8_t* frame);
// Whether the `count` pool elements from `index` all hold what the SU sent,
// under the window that is current now.
bool input_regs_held(const RegisterPools& pools, int index, int count);
bool holding_regs_held(const RegisterPools& pools, int index, int count);

// The board's own block as the SCADA link shows it at 0xF000 to 0xF00F.
inline constexpr unsigned OWN_BLOCK_FIRST = 0xF000;
inline constexpr unsigned OWN_BLOCK_LAST = 0xF00F;
bool own_block_read(unsigned address, uint16_t& value);
// false when the address is outside the block or names a constant.
bool own_block_write(unsigned address, uint16_t value);
