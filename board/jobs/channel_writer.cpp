#include "channel_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "device_transaction.h"
#include "frame.h"
#include "ipc.h"
#include "platform.h"
#include "poller_state.h"
#include "register_map.h"

void (*frame_sync)() = ::sync;

namespace {

// The 8-byte frame that sets one word of the board's map: address, 3, 0xFF,
// the word, 0xFF, the value, CRC.
int send_word_frame(uint8_t word, uint8_t value) {
    uint8_t* b = rs485_master_tx_buf.data();
    b[0] = device_address();
    b[1] = FN_READ_HOLDING;
    b[2] = 0xFF;
    b[3] = word;
    b[4] = 0xFF;
    b[5] = value;
    return write_channel_frame(b, rtu::append_crc(b, 6));
}

}  // namespace

int send_status_message(uint8_t state) { return send_word_frame(DW_CONNECTION, state); }

int send_arch_status_message(uint8_t status) { return send_word_frame(DW_ARCHIVE_STATUS, status); }

int write_channel_frame(const uint8_t* frame, int len) {
    // The FIFO is non-blocking and a frame is far below the pipe's atomic size:
    // it goes whole or not at all, and a board process that stopped reading
    // costs the frame, never the poll.
    const ssize_t written = write(to_server_fifo, frame, static_cast<size_t>(len));
    if (written != len) {
        fprintf(stderr, "Write error on pipe\n");
        if (to_server_fifo >= 0) close(to_server_fifo);
        to_server_fifo = open_private_fifo(plat::path(CHANNEL_FIFO_PATH), O_WRONLY | O_NONBLOCK);
        return -1;
    }
    frame_sync();
    return 0;
}
