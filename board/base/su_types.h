// What the SU type (identification word 63, 1 to 4) and the protocol number
// decide: which register window the pools mirror, which blocks the poller
// reads, where the settings hold the protocol number, and which archive files
// the SU keeps. Types 1 and 2 number their protocols from 0, types 3 and 4
// from 1.
#pragma once

#include <cstdint>

// The protocol counted from the type's first protocol: 0, 1 or 2; -1 for a
// type or protocol the board does not know.
constexpr int protocol_step(uint16_t su_type, uint16_t protocol) {
    int step = -1;
    if (su_type == 1 || su_type == 2)
        step = protocol;
    else if (su_type == 3 || su_type == 4)
        step = protocol - 1;
    return step >= 0 && step <= 2 ? step : -1;
}

// Types 1 and 2 have their blocks read whatever the protocol; types 3 and 4
// only once the protocol number is known.
constexpr bool reads_protocol_blocks(uint16_t su_type, uint16_t protocol) {
    return su_type == 1 || su_type == 2 || ((su_type == 3 || su_type == 4) && protocol != 0);
}

// The settings register that holds the protocol number; 0 for other types.
constexpr int protocol_register(uint16_t su_type) {
    if (su_type == 1 || su_type == 2) return 211;
    if (su_type == 3 || su_type == 4) return 178;
    return 0;
}

// Types 3 and 4 keep a fast archive besides their measurements, which moves
// their files up by one in the file-record numbering.
constexpr bool has_fast_archive(uint16_t su_type) { return su_type == 3 || su_type == 4; }
constexpr uint8_t settings_file_number(uint16_t su_type) { return has_fast_archive(su_type) ? 1 : 0; }
constexpr uint8_t measurements_file_number(uint16_t su_type) { return has_fast_archive(su_type) ? 2 : 1; }
inline constexpr uint8_t FAST_ARCHIVE_FILE_NUMBER = 3;
