// Functions 50 to 52 from the SCADA master, with every block, record number
// and count, against a small archive on disk whose files need not hold whole
// records, and a settings text of any length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "base/archive_files.h"
#include "jobs/board/board_process.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "jobs/board/board_process.h"
#include "jobs/board/dispatcher.h"
#include "rtu/crc16.h"
#include "rtu/frame.h"
#include "scratch_dir.h"

namespace {

// A file of `len` characters whose text looks like records: hex digits with
// the time-stamp fields rising, so the search meets ordered and disordered data.
void lay_out(const char* name, size_t len, uint8_t seed) {
    const std::string path = archive_path(name);
    if (len == 0) {
        unlink(path.c_str());
        return;
    }
    std::string text(len, '0');
    for (size_t i = 0; i < len; ++i) text[i] = "0123456789abcdef"[(i * 7 + seed + i / 97) % 16];
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 18) return 0;
    static const std::string dir = scratch_dir("archive-read") + "/";
    static bool made = false;
    if (!made) {
        std::filesystem::create_directories(dir + "ARCHIVES");
        made = true;
    }
    home = dir;
    DataRegs[DW_SU_TYPE] = data[0] % 6;
    DataRegs[DW_RECORD_LEN] = static_cast<uint16_t>(data[1] | (data[2] & 0x03) << 8);  // up to 1023 registers
    DataRegs[DW_SETTINGS_LEN] = static_cast<uint16_t>(data[3] * 5);
    lay_out("old_zrn_arch", static_cast<size_t>(data[4]) * 13, data[7]);
    lay_out("zrn_arch", static_cast<size_t>(data[5]) * 11, data[8]);
    lay_out("fast_arch", static_cast<size_t>(data[6]) * 37, data[9]);
    // The record length noted beside the archive: the SU's, or none.
    if (data[7] & 1) {
        FILE* note = fopen((dir + "ARCHIVES/record_len").c_str(), "w");
        if (note == nullptr) abort();
        fprintf(note, "%d\n", DataRegs[DW_RECORD_LEN]);
        fclose(note);
    } else {
        unlink((dir + "ARCHIVES/record_len").c_str());
    }
    static BoardProcess board;
    memset(board.mymsg.mtext, 0, sizeof board.mymsg.mtext);
    memset(board.mymsg.mtext, 'a', std::min<size_t>(sizeof board.mymsg.mtext, static_cast<size_t>(data[10]) * 17));

    static ReplyBuf buf;
    buf.fill(0);
    const uint8_t function = static_cast<uint8_t>(50 + data[11] % 3);
    buf[0] = 1;
    buf[1] = function;
    memcpy(buf.data() + 2, data + 12, std::min<size_t>(size - 12, 10));
    const int len = rtu::append_crc(buf.data(), function == 50 ? 3 : (function == 51 ? 9 : 10));
    const int reply = modbus_build_reply(board, len, buf);
    if (reply < 0 || reply > REPLY_BUF_SIZE) __builtin_trap();
    if (reply > 0 && CRC16(buf.data(), reply) != 0) __builtin_trap();
    return 0;
}
