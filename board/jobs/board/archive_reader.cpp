#include "jobs/board/archive_reader.h"


#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/archive_files.h"
#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "base/su_types.h"
#include "common/platform.h"

namespace {

constexpr int SETTINGS_NOT_SERVED = 20;  // the last settings registers never go out

// Registers of settings text in the last board message: its text is the
// registers' hex digits followed by zero bytes.
uint32_t settings_text_regs(BoardProcess& board) { return static_cast<uint32_t>(strnlen(board.mymsg.mtext, sizeof board.mymsg.mtext) / 4); }

bool su_has_fast_archive() { return has_fast_archive(DataRegs[DW_SU_TYPE]); }
// The SU's record length in characters; 0 while the archive on flash was
// written with another length, so that none of it is served as this SU's.
uint32_t record_bytes() {
    const int r = DataRegs[DW_RECORD_LEN];
    return archive_holds_records_of(r) ? 4u * static_cast<uint32_t>(r) : 0;
}

// Reads records of `rec` bytes from f into out at *pos, each followed by a
// zero byte, until `wanted` records are in or the file ends. Records read.
uint32_t read_records(FILE* f, std::span<uint8_t> out, uint32_t rec, uint32_t wanted, uint32_t* pos) {
    uint32_t got = 0;
    while (got < wanted && static_cast<uint64_t>(*pos) + rec + 1 <= out.size()) {
        const size_t n = fread(out.data() + *pos, 1, rec, f);
        if (n < rec) {
            out[*pos + n] = 0;
            break;
        }
        *pos += rec;
        out[*pos] = 0;
        ++got;
    }
    return got;
}

int hex_at(const uint8_t* text, int from, int digits) {
    char part[5] = {};
    memcpy(part, text + from, static_cast<size_t>(digits));
    return static_cast<int>(strtoul(part, nullptr, 16));
}

}  // namespace

uint16_t get_arch_blocks_number() { return su_has_fast_archive() ? 4 : 3; }

uint32_t get_arch_block_size(BoardProcess& board, uint16_t block) {
    switch (block) {
        case 0: return 1;
        case 1: {
            // No more than the last settings message carried (none before the
            // first): a record advertised here is one function 52 serves.
            const int n = DataRegs[DW_SETTINGS_LEN];
            const uint32_t served = n > SETTINGS_NOT_SERVED ? static_cast<uint32_t>(n - SETTINGS_NOT_SERVED) : 0;
            return std::min(served, settings_text_regs(board));
        }
        case 2: return get_mearsure_file_size();
        case 3: return get_fast_arch_file_size();
        default: return 0;
    }
}

uint16_t get_blocks_record_size(uint16_t block) {
    switch (block) {
        case 0: return HEADER_LINE_LEN;
        case 1: return 4;
        case 2: return static_cast<uint16_t>(4u * DataRegs[DW_RECORD_LEN]);
        case 3: return FAST_BLOCK_LEN;
        default: return 0;
    }
}

uint32_t get_mearsure_file_size() {
    const uint32_t rec = record_bytes();
    if (rec == 0) return 0;
    return static_cast<uint32_t>((archive_file_size(archive_path("old_zrn_arch")) + archive_file_size(archive_path("zrn_arch"))) / rec);
}

uint32_t get_fast_arch_file_size() {
    if (!su_has_fast_archive()) return 0;
    return static_cast<uint32_t>(archive_file_size(archive_path("fast_arch")) / FAST_BLOCK_LEN);
}

uint32_t ReadMeasureData(uint32_t first, std::span<uint8_t> out, uint32_t wanted) {
    const uint32_t rec = record_bytes();
    if (rec == 0) return 0;
    const uint32_t wanted_records = wanted / rec;
    const std::string old_path = archive_path("old_zrn_arch");
    const uint32_t old_records = static_cast<uint32_t>(archive_file_size(old_path) / rec);
    uint32_t got = 0;
    uint32_t pos = 0;
    uint32_t in_current = first - old_records;
    if (first < old_records) {
        FILE* f = plat::fopen_regular(old_path.c_str(), "r");
        if (f == nullptr) return 0;
        fseeko(f, static_cast<off_t>(first) * rec, SEEK_SET);
        got = read_records(f, out, rec, wanted_records, &pos);
        fclose(f);
        if (got == wanted_records) return got * rec;
        in_current = 0;
    }
    FILE* f = plat::fopen_regular(archive_path("zrn_arch").c_str(), "r");
    if (f == nullptr) return got * rec;
    fseeko(f, static_cast<off_t>(in_current) * rec, SEEK_SET);
    got += read_records(f, out, rec, wanted_records - got, &pos);
    fclose(f);
    return got * rec;
}

uint32_t ReadFastData(uint32_t first, std::span<uint8_t> out, uint32_t wanted) {
    FILE* f = plat::fopen_regular(archive_path("fast_arch").c_str(), "r");
    if (f == nullptr) return 0;
    fseeko(f, static_cast<off_t>(first) * FAST_BLOCK_LEN, SEEK_SET);
    uint32_t pos = 0;
    const uint32_t got = read_records(f, out, FAST_BLOCK_LEN, wanted / FAST_BLOCK_LEN, &pos);
    fclose(f);
    return got * FAST_BLOCK_LEN;
}

uint32_t get_arch_data(BoardProcess& board, uint16_t block, uint8_t, uint32_t first, uint32_t count, std::span<uint8_t> out) {
    switch (block) {
        case 0: {
            if (out.size() < HEADER_LINE_LEN + 1) return 0;
            make_header_line(reinterpret_cast<char*>(out.data()));
            return HEADER_LINE_LEN;
        }
        case 1: {
            // Only registers the last settings message carried are served: a
            // block asked for before any settings arrived, or beyond a text
            // shorter than N says (an SU of more than 1000 registers), gets
            // nothing, so the master sees an empty answer rather than NUL
            // bytes passed off as settings.
            if (static_cast<uint64_t>(first) + count > settings_text_regs(board) || 4ull * count > out.size()) return 0;
            memcpy(out.data(), board.mymsg.mtext + 4 * first, 4 * static_cast<size_t>(count));
            return 4 * count;
        }
        case 2: return ReadMeasureData(first, out, count * record_bytes());
        case 3: return ReadFastData(first, out, count * FAST_BLOCK_LEN);
        default: return 0;
    }
}

uint32_t FindIndexInBlock(uint16_t block, uint8_t k1, uint8_t k2, uint8_t k3, uint8_t k4, uint8_t k5, uint8_t k6) {
    if (block != 2) return 0;
    const uint32_t rec = record_bytes();
    // A record too short to hold a time stamp cannot be searched.
    if (rec < 20) return 0;
    const int key[6] = {k1, k2, k3, k4, k5, k6};
    uint32_t lo = 0;
    uint32_t hi = get_mearsure_file_size();
    if (hi == 0) return 0;
    // Records of more than 255 registers are searched as well: the buffer
    // takes one record of whatever length the SU reports.
    std::vector<uint8_t> record(std::max<size_t>(1024, rec + 1));
    for (;;) {
        const uint32_t mid = (lo + hi) / 2;
        if (ReadMeasureData(mid, record, rec) != rec) return hi;
        const int stamp[6] = {hex_at(record.data(), 4, 4),  hex_at(record.data(), 8, 2),  hex_at(record.data(), 10, 2),
                              hex_at(record.data(), 12, 4), hex_at(record.data(), 16, 2), hex_at(record.data(), 18, 2)};
        int cmp = 0;
        for (int i = 0; i < 6 && cmp == 0; ++i) cmp = key[i] < stamp[i] ? -1 : (key[i] > stamp[i] ? 1 : 0);
        if (cmp == 0) return mid;
        if (cmp > 0) {
            lo = mid;
            if (hi - lo <= 1) return hi;
        } else {
            hi = mid;
            if (hi == lo) return hi;
        }
    }
}

void receive_board_message(BoardProcess& board) { board.received = receive_board_queue(mq_id, ipckey, &board.mymsg, sizeof board.mymsg.mtext); }
