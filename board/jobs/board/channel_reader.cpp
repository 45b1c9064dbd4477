#include "jobs/board/channel_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "jobs/board/board_process.h"
#include "base/channel_record.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "base/status_led.h"
#include "common/platform.h"
#include "rtu/frame.h"

namespace {

ssize_t read_fifo(void* board, uint8_t* dst, size_t max) {
    return read(static_cast<BoardProcess*>(board)->from_master_fifo, dst, max);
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
    board.channel_lost_place = false;  // a new pipe starts empty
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
    int total = 0;
    for (;;) {
        // What is held is less than one record, so a full read fits.
        const ssize_t n = read_fn(ctx, buf.data() + total, CHANNEL_READ_SIZE);
        if (n <= 0) {
            // An empty pipe ends whatever was lost: the next byte begins a record.
            board.channel_lost_place = false;
            ++board.modbus_master_absent_connection_counter;
            return n < 0 ? DrainEnd::ReadError : DrainEnd::Empty;
        }
        const int got = static_cast<int>(std::min<ssize_t>(n, CHANNEL_READ_SIZE));
        // Less than asked: the pipe is empty now, and these bytes end a record.
        const bool emptied = got < CHANNEL_READ_SIZE;
        if (board.channel_lost_place) {
            board.channel_lost_place = !emptied;
            continue;
        }
        total += got;

        int start = 0;
        bool found = false;
        bool spoilt = false;
        while (total - start >= CHANNEL_LEN_BYTES) {
            const int len = channel_record_frame_len(buf.data() + start);
            if (!channel_frame_len_fits(len)) {
                spoilt = true;
                break;
            }
            if (total - start - CHANNEL_LEN_BYTES < len) break;
            const uint8_t* frame = buf.data() + start + CHANNEL_LEN_BYTES;
            if (CRC16(frame, len) != 0) {
                spoilt = true;
                break;
            }
            if (diagnostics()) printf("CRC GOOD\n");
            sink(board, len, frame);
            found = true;
            start += CHANNEL_LEN_BYTES + len;
        }

        if (found) {
            led_driver(1);
            board.modbus_master_absent_connection_counter_max =
                std::max(board.modbus_master_absent_connection_counter_max, board.modbus_master_absent_connection_counter);
            board.modbus_master_absent_connection_counter = 0;
            ++board.activity_counter;
        }
        if (start == total) return DrainEnd::Done;
        // The poller writes only whole records, so bytes that are no record,
        // or a record the emptied pipe left unfinished, are nothing it wrote:
        // they are dropped, and so is everything up to the pipe's next empty
        // moment, where a record begins again.
        if (spoilt || emptied) {
            dump_remainder(buf.data(), total, start);
            board.channel_lost_place = !emptied;
            return DrainEnd::Dropped;
        }
        // A full read cut the last record: the next read brings its rest.
        std::copy(buf.begin() + start, buf.begin() + total, buf.begin());
        total -= start;
    }
}

int master_connection_job(BoardProcess& board) {
    if (channel_drain(board, read_fifo, &board) == DrainEnd::ReadError) reopen_channel_fifo(board);
    return 0;
}
