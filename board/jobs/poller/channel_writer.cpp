#include "jobs/poller/channel_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "base/channel_record.h"
#include "base/ipc.h"
#include "base/register_map.h"
#include "common/platform.h"
#include "jobs/poller/poller_process.h"
#include "rtu/frame.h"


namespace {

// The 8-byte frame that sets one word of the board's map: address, 3, 0xFF,
// the word, 0xFF, the value, CRC; built in b (the transmit buffer when none).
bool send_word_frame(Poller& poller, uint8_t word, uint8_t value, uint8_t* b = nullptr) {
    if (b == nullptr) b = poller.rs485_master_tx_buf.data();
    b[0] = device_address();
    b[1] = FN_READ_HOLDING;
    b[2] = 0xFF;
    b[3] = word;
    b[4] = 0xFF;
    b[5] = value;
    return write_channel_frame(poller, b, rtu::append_crc(b, 6));
}

}  // namespace

int send_status_message(Poller& poller, uint8_t state) { return send_word_frame(poller, DW_CONNECTION, state) ? 0 : -1; }

int send_arch_status_message(Poller& poller, uint8_t status) { return send_word_frame(poller, DW_ARCHIVE_STATUS, status) ? 0 : -1; }

void channel_keepalive(Poller& poller) {
    if (DataRegs[DW_CONNECTION] != 1) return;
    const time_t now = plat::monotonic_now();
    // A frame since the last look counts from this one, at most one request
    // or one wait for an answer late. A test's clock set back starts the
    // count again.
    if (poller.frame_since_look || now < poller.last_frame_at) {
        poller.frame_since_look = false;
        poller.last_frame_at = now;
        return;
    }
    if (now - poller.last_frame_at < CHANNEL_KEEPALIVE_S) return;
    // Built aside: a request may be waiting in the transmit buffer.
    std::array<uint8_t, 8> frame{};
    send_word_frame(poller, DW_ARCHIVE_STATUS, static_cast<uint8_t>(DataRegs[DW_ARCHIVE_STATUS]), frame.data());
}

bool write_channel_frame(Poller& poller, const uint8_t* frame, int len) {
    ChannelRecord record;
    const int record_len = channel_record_make(frame, len, record);
    if (record_len == 0) return false;
    // The FIFO is non-blocking and a record is far below the pipe's atomic
    // size: it goes whole or not at all, and a board process that stopped
    // reading costs the frame, never the poll.
    const ssize_t written = write(poller.to_server_fifo, record.data(), static_cast<size_t>(record_len));
    if (written != record_len) {
        fprintf(stderr, "Write error on pipe\n");
        if (poller.to_server_fifo >= 0) close(poller.to_server_fifo);
        poller.to_server_fifo = open_private_fifo(plat::path(CHANNEL_FIFO_PATH), O_WRONLY | O_NONBLOCK);
        return false;
    }
    // Timed by the keepalive's next look: a frame costs no reading of the clock.
    poller.frame_since_look = true;
    poller.seams.frame_written();
    return true;
}
