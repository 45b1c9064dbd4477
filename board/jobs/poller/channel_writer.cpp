#include "jobs/poller/channel_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "base/ipc.h"
#include "base/poller_state.h"
#include "base/register_map.h"
#include "common/platform.h"
#include "rtu/frame.h"

void (*frame_written)() = [] {};

namespace {

// The 8-byte frame that sets one word of the board's map: address, 3, 0xFF,
// the word, 0xFF, the value, CRC; built in b.
bool send_word_frame(uint8_t word, uint8_t value, uint8_t* b = rs485_master_tx_buf.data()) {
    b[0] = device_address();
    b[1] = FN_READ_HOLDING;
    b[2] = 0xFF;
    b[3] = word;
    b[4] = 0xFF;
    b[5] = value;
    return write_channel_frame(b, rtu::append_crc(b, 6));
}

}  // namespace

int send_status_message(uint8_t state) { return send_word_frame(DW_CONNECTION, state) ? 0 : -1; }

int send_arch_status_message(uint8_t status) { return send_word_frame(DW_ARCHIVE_STATUS, status) ? 0 : -1; }

void channel_keepalive() {
    if (DataRegs[DW_CONNECTION] != 1) return;
    const time_t now = plat::monotonic_now();
    // A frame since the last look counts from this one, at most one request
    // or one wait for an answer late. A test's clock set back starts the
    // count again.
    if (frame_since_look || now < last_frame_at) {
        frame_since_look = false;
        last_frame_at = now;
        return;
    }
    if (now - last_frame_at < CHANNEL_KEEPALIVE_S) return;
    // Built aside: a request may be waiting in the transmit buffer.
    std::array<uint8_t, 8> frame{};
    send_word_frame(DW_ARCHIVE_STATUS, static_cast<uint8_t>(DataRegs[DW_ARCHIVE_STATUS]), frame.data());
}

bool write_channel_frame(const uint8_t* frame, int len) {
    // The FIFO is non-blocking and a frame is far below the pipe's atomic size:
    // it goes whole or not at all, and a board process that stopped reading
    // costs the frame, never the poll.
    const ssize_t written = write(to_server_fifo, frame, static_cast<size_t>(len));
    if (written != len) {
        fprintf(stderr, "Write error on pipe\n");
        if (to_server_fifo >= 0) close(to_server_fifo);
        to_server_fifo = open_private_fifo(plat::path(CHANNEL_FIFO_PATH), O_WRONLY | O_NONBLOCK);
        return false;
    }
    // Timed by the keepalive's next look: a frame costs no reading of the clock.
    frame_since_look = true;
    frame_written();
    return true;
}
