#include "jobs/board/channel_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "base/status_led.h"
#include "common/platform.h"
#include "rtu/frame.h"

namespace {

constexpr int CRC_AHEAD = 32;

ssize_t read_fifo(void* board, uint8_t* dst, size_t max) {
    return read(static_cast<BoardProcess*>(board)->from_master_fifo, dst, max);
}

bool rest_is_filler(const uint8_t* buf, int start, int total) {
    const int left = total - start;
    return (left == 1 && buf[start] == 0) || (left >= 2 && buf[start] == 0 && buf[start + 1] == 0);
}

// Where the bytes from i on could begin another frame: the SU address, 0 or
// the address of the frame just ended, then a listed function code; or a
// status frame of any address (0xFF where a block has its count). Frames for
// an address the board has not learnt yet come together when it reads late:
// the status frame that loses the old SU and the one that finds the new, and
// the new one's first identification frame; none of them may be lost.
bool frame_start_at(const uint8_t* buf, int start, int i, int total) {
    if (total - i >= 5 && buf[i + 1] == FN_READ_HOLDING && buf[i + 2] == 0xFF && buf[i + 4] == 0xFF &&
        (buf[i + 3] == DW_CONNECTION || buf[i + 3] == DW_ARCHIVE_STATUS))
        return true;
    if (buf[i] != DataRegs[DW_SU_ADDRESS] && buf[i] != 0 && buf[i] != buf[start]) return false;
    return i + 1 < total && channel_function_listed(buf[i + 1]);
}

// A frame ends only where the bytes after it could start the next one, or are
// zero filler. A zero byte keeps a residue of 0, so a zero after residue 0 has
// two readings: followed by the end or by a frame start it is the frame's own
// CRC high byte (one frame in 256 ends so) and stays in it; otherwise two
// zeros are filler and are left out of the frame before them.
bool next_frame_may_start(const uint8_t* buf, int start, int i, int total) {
    if (i == total) return true;
    if (buf[i] == 0 && (i + 1 == total || frame_start_at(buf, start, i + 1, total))) return false;
    return rest_is_filler(buf, i, total) || frame_start_at(buf, start, i, total);
}

void dump_remainder(const uint8_t* buf, int total, int start) {
    printf("!!!!!!!!!!!!!ERROR2 nbytes = %d shift = %d\n", total, start);
    for (int k = 0; k < total; ++k) printf("buf[%d] = %d\n", k, buf[k]);
}

void apply_status(const uint8_t* f) {
    if (f[5] == 0) {
        DataRegs[DW_CONNECTION] = 0;
        if (diagnostics()) printf("**** SU OFF:  mb_addr = %d\n", f[0]);
    } else if (f[5] == 1) {
        DataRegs[DW_CONNECTION] = 1;
        if (diagnostics()) printf("**** SU ON:  mb_addr = %d\n", f[0]);
    }
}

// Words come only from the frame's data: a count byte that overstates must not
// pull in the CRC, the next frame or the filler behind it.
void apply_identification(int len, const uint8_t* f) {
    const int c = f[2];
    for (int k = 0; 3 + 2 * k < c + 3 && DW_ID_BLOCK + k <= DW_PROTOCOL && 4 + 2 * k < len - 2; ++k)
        DataRegs[DW_ID_BLOCK + k] = static_cast<uint16_t>(f[3 + 2 * k] * 256 + f[4 + 2 * k]);
    DataRegs[DW_STATUS] &= static_cast<uint16_t>(~1u);
}

bool status_frame(int len, const uint8_t* f, uint8_t word) {
    return len >= 6 && f[1] == FN_READ_HOLDING && f[2] == 0xFF && f[3] == word && f[4] == 0xFF;
}

}  // namespace

void reopen_channel_fifo(BoardProcess& board) {
    if (board.from_master_fifo >= 0) close(board.from_master_fifo);
    board.from_master_fifo = open_private_fifo(plat::path(CHANNEL_FIFO_PATH), O_RDONLY | O_NONBLOCK);
}

void remake_channel_fifo(BoardProcess& board) {
    const std::string fifo = plat::path(CHANNEL_FIFO_PATH);
    if (!make_private_fifo(fifo)) return;
    if (board.from_master_fifo >= 0) close(board.from_master_fifo);
    board.from_master_fifo = open_private_fifo(fifo, O_RDONLY | O_NONBLOCK);
}

bool channel_function_listed(uint8_t function) {
    switch (function) {
        case FN_READ_HOLDING:
        case FN_READ_INPUT:
        case FN_WRITE_COIL:
        case FN_WRITE_REGISTER:
        case FN_WRITE_REGISTERS:
        case FN_FILE_RECORD:
        case FN_IDENT_BLOCK:
        case FN_WRITE_WORD:
        case FN_DEVICE_ID: return true;
        default: return false;
    }
}

void reg_maps_update(BoardProcess& board, int len, const uint8_t* frame) {
    if (frame == nullptr || len < 2) return;
    if (status_frame(len, frame, DW_CONNECTION)) {
        apply_status(frame);
    } else if (status_frame(len, frame, DW_ARCHIVE_STATUS)) {
        DataRegs[DW_ARCHIVE_STATUS] = frame[5];
    } else if (frame[1] == FN_IDENT_BLOCK) {
        if (len >= 3) apply_identification(len, frame);
    } else if (frame[1] == FN_READ_INPUT) {
        update_input_regs(board.pools, len, frame);
    } else if (frame[1] == FN_READ_HOLDING) {
        update_holding_regs(board.pools, len, frame);
    } else if (frame[1] == FN_DEVICE_ID) {
        update_2b_regs(board.pools, len, frame);
    }
}

DrainEnd channel_drain(BoardProcess& board, ChannelRead read_fn, void* ctx, FrameSink sink) {
    std::array<uint8_t, CHANNEL_BUF_SIZE> buf{};
    // crc_at[k] is the CRC of buf[start..k), filled up to `crc_known`. Carrying
    // it forward makes the scan linear in the bytes held; the boundaries are the
    // ones a CRC recomputed from the frame start at every position would give.
    std::array<uint16_t, CHANNEL_BUF_SIZE + 1> crc_at;
    int total = 0;
    int start = 0;
    int crc_known = 0;
    int next_i = 2;  // positions below it are decided for good
    crc_at[0] = CRC16_START;

    for (;;) {
        // What is held never exceeds CHANNEL_MAX_HELD, so a full read fits.
        const ssize_t n = read_fn(ctx, buf.data() + total, CHANNEL_READ_SIZE);
        if (n <= 0) {
            ++board.modbus_master_absent_connection_counter;
            return n < 0 ? DrainEnd::ReadError : DrainEnd::Empty;
        }
        total += static_cast<int>(std::min<ssize_t>(n, CHANNEL_READ_SIZE));
        // A backlog is read in full reads, each cutting a frame anywhere: the
        // frames are taken out first, and only a rest longer than any frame
        // is dropped as garbage.
        if (total < 2) continue;

        bool found = false;
        bool done = false;
        for (int i = next_i; i <= total; ++i) {
            if (i - start < 2) continue;
            if (crc_known < i) {
                // A few bytes ahead at a time: what a frame found before them
                // makes void costs little, and the call is not made per byte.
                const int upto = std::min(total, i + CRC_AHEAD);
                crc16_running(crc_at.data(), buf.data(), crc_known, upto);
                crc_known = upto;
            }
            if (crc_at[i] != 0 || !next_frame_may_start(buf.data(), start, i, total)) continue;
            if (diagnostics()) printf("CRC GOOD\n");
            sink(board, i - start, buf.data() + start);
            found = true;
            start = i;
            crc_at[start] = CRC16_START;
            crc_known = start;
            if (i == total) done = true;
            if (rest_is_filler(buf.data(), start, total)) {
                done = true;
                break;
            }
        }

        if (found) {
            led_driver(1);
            board.modbus_master_absent_connection_counter_max =
                std::max(board.modbus_master_absent_connection_counter_max, board.modbus_master_absent_connection_counter);
            board.modbus_master_absent_connection_counter = 0;
            ++board.activity_counter;
            if (done) return DrainEnd::Done;
            // After a full read the rest is a frame the next read completes.
            if (n < CHANNEL_READ_SIZE) dump_remainder(buf.data(), total, start);
        }

        // The position before the end may still gain the byte it lacked.
        next_i = std::max(start + 2, total - 1) - start;
        std::copy(buf.begin() + start, buf.begin() + total, buf.begin());
        std::copy(crc_at.begin() + start, crc_at.begin() + crc_known + 1, crc_at.begin());
        crc_known -= start;
        total -= start;
        start = 0;
        if (total > CHANNEL_MAX_HELD) return DrainEnd::Overflow;
    }
}

int master_connection_job(BoardProcess& board) {
    const DrainEnd end = channel_drain(board, read_fifo, &board);
    if (end == DrainEnd::ReadError || end == DrainEnd::Overflow) reopen_channel_fifo(board);
    return 0;
}
