// The SU types the board knows, one row each: everything the SU type
// (identification word 63) decides is read from its row. A type that reads
// like an existing one is one more row; a new register layout is one more
// entry of REG_LAYOUTS, which the rows name by protocol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The pool window the register map mirrors for a layout, None for an SU
// whose type or protocol the board does not know.
enum class RegWindow { A, B, C, None };

struct RegBlock {
    int32_t first;
    int32_t count;
};

// One register layout: the blocks the poller reads, where the pools start in
// the SU's register numbering, and whether the device identification is read.
struct RegLayout {
    RegWindow window;
    std::array<RegBlock, 4> input;  // a block of count 0 ends the list
    std::array<RegBlock, 2> holding;
    bool reads_ident;
    int input_base;
    int holding_base;
    // Input registers from 0x1000 up are the SU's to answer, not the pool's.
    bool input_below_0x1000_only;
};

inline constexpr std::array<RegLayout, 3> REG_LAYOUTS = {{
    {RegWindow::A, {{{256, 30}}}, {{{544, 45}}}, false, 0x100, 0x220, false},
    {RegWindow::B, {{{256, 50}, {306, 47}}}, {{{544, 40}, {584, 55}}}, true, 0x100, 0x220, true},
    {RegWindow::C, {{{0, 42}, {42, 48}, {90, 48}, {138, 16}}}, {{{0, 42}, {42, 42}}}, true, 0, 0, false},
}};

// The SU's pseudo-addresses of its archive counters: the number of records,
// and the next-record address with the count of new records. The fast
// archive's length and counter are always read at the long form's.
struct CounterAddresses {
    uint32_t size;
    uint32_t next;
};
inline constexpr CounterAddresses SHORT_COUNTERS{0xFFFD, 0xFFFB};
inline constexpr CounterAddresses LONG_COUNTERS{0xFFFFFD, 0xFFFFFB};

struct SuType {
    uint16_t type;  // identification word 63
    // The protocol number of the type's first layout (REG_LAYOUTS[layouts[0]]).
    uint16_t first_protocol;
    std::array<uint8_t, 3> layouts;  // by protocol counted from first_protocol
    // Whether the blocks are read before the SU has told its protocol number.
    bool reads_before_protocol;
    int protocol_register;  // the settings register holding the protocol number
    // A fast archive besides the measurements, which moves the SU's files up
    // by one in the file-record numbering.
    bool fast_archive;
    CounterAddresses counters;
    const char* export_prefix;  // of the export file's name
};

inline constexpr std::array<SuType, 4> SU_TYPES = {{
    {1, 0, {0, 1, 2}, true, 211, false, SHORT_COUNTERS, "CY_VEL01M_"},
    {2, 0, {0, 1, 2}, true, 211, false, SHORT_COUNTERS, "CY_VEL06M_"},
    {3, 1, {0, 1, 2}, false, 178, true, LONG_COUNTERS, "CY_VEL02M_"},
    {4, 1, {0, 1, 2}, false, 178, true, LONG_COUNTERS, "CY_VEL03M_"},
}};

// The export file's name prefix of an SU whose type the board does not know.
inline constexpr const char* UNKNOWN_TYPE_EXPORT_PREFIX = "CY_VEL_";

// The row of a type; nullptr for a type the board does not know.
constexpr const SuType* su_type_row(uint16_t su_type) {
    for (const SuType& t : SU_TYPES)
        if (t.type == su_type) return &t;
    return nullptr;
}

// The protocol counted from the type's first protocol: 0, 1 or 2; -1 for a
// type or protocol the board does not know.
constexpr int protocol_step(uint16_t su_type, uint16_t protocol) {
    const SuType* t = su_type_row(su_type);
    if (t == nullptr) return -1;
    const int step = protocol - t->first_protocol;
    return step >= 0 && step < static_cast<int>(t->layouts.size()) ? step : -1;
}

// The register layout for a type and protocol; nullptr when there is none.
constexpr const RegLayout* reg_layout(uint16_t su_type, uint16_t protocol) {
    const int step = protocol_step(su_type, protocol);
    return step < 0 ? nullptr : &REG_LAYOUTS[su_type_row(su_type)->layouts[static_cast<size_t>(step)]];
}

constexpr bool reads_protocol_blocks(uint16_t su_type, uint16_t protocol) {
    const SuType* t = su_type_row(su_type);
    return t != nullptr && (t->reads_before_protocol || protocol != 0);
}

// The settings register that holds the protocol number; 0 for other types.
constexpr int protocol_register(uint16_t su_type) {
    const SuType* t = su_type_row(su_type);
    return t == nullptr ? 0 : t->protocol_register;
}

constexpr bool has_fast_archive(uint16_t su_type) {
    const SuType* t = su_type_row(su_type);
    return t != nullptr && t->fast_archive;
}
constexpr uint8_t settings_file_number(uint16_t su_type) { return has_fast_archive(su_type) ? 1 : 0; }
constexpr uint8_t measurements_file_number(uint16_t su_type) { return has_fast_archive(su_type) ? 2 : 1; }
inline constexpr uint8_t FAST_ARCHIVE_FILE_NUMBER = 3;

// The counters of an unknown type are read as the short form.
constexpr CounterAddresses archive_counters(uint16_t su_type) {
    const SuType* t = su_type_row(su_type);
    return t == nullptr ? SHORT_COUNTERS : t->counters;
}

constexpr const char* export_prefix(uint16_t su_type) {
    const SuType* t = su_type_row(su_type);
    return t == nullptr ? UNKNOWN_TYPE_EXPORT_PREFIX : t->export_prefix;
}

// A row added wrongly fails the build, not a well pad.
constexpr bool su_types_consistent() {
    for (size_t i = 0; i < SU_TYPES.size(); ++i) {
        for (size_t k = i + 1; k < SU_TYPES.size(); ++k)
            if (SU_TYPES[i].type == SU_TYPES[k].type) return false;
        for (uint8_t l : SU_TYPES[i].layouts)
            if (l >= REG_LAYOUTS.size()) return false;
        if (SU_TYPES[i].type == 0 || SU_TYPES[i].export_prefix == nullptr) return false;
    }
    return true;
}
static_assert(su_types_consistent(), "every SU type once, with known layouts and an export prefix");
