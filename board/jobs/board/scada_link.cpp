#include "jobs/board/scada_link.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "jobs/board/board_process.h"
#include "base/process_env.h"
#include "base/reboot_policy.h"
#include "base/register_map.h"
#include "base/serial_line.h"
#include "common/platform.h"
#include "jobs/board/dispatcher.h"
#include "jobs/board/write_queue.h"
#include "rtu/reception.h"

// Between two reads of a request that is not yet whole.
constexpr int SCADA_READ_PAUSE_MS = 1;
// After a reply, before the line is reopened.
constexpr int SCADA_REPLY_PAUSE_MS = 30;

void reopen_slave_port(BoardProcess& board) {
    if (board.serial_port_slave != -1) close(board.serial_port_slave);
    board.serial_port_slave = init_ttyS1(DataRegs[DW_SCADA_SPEED]);
    if (board.serial_port_slave < 0) {
        printf("RS-485_2 initialization error\n");
        reboot_board(REBOOT_RS485_2);
    }
}

namespace {

// A read of the SCADA line: 0 only for silence, -1 for any failure.
ssize_t read_scada_line(void* board, uint8_t* dst, size_t room) {
    errno = 0;
    const ssize_t n = read(static_cast<BoardProcess*>(board)->serial_port_slave, dst, room);
    return (n == 0 && errno != 0) ? -1 : n;
}

void pause_between_reads() { plat::sleep_ms(SCADA_READ_PAUSE_MS); }

// Writes a reply, a short write once more; returns what the (last) write
// reported.
ssize_t send_reply(BoardProcess& board, FrameBuf buf, int len) {
    ssize_t w = write(board.serial_port_slave, buf.data(), static_cast<size_t>(len));
    if (w > 0 && w < len) {
        const ssize_t rest = write(board.serial_port_slave, buf.data() + w, static_cast<size_t>(len - w));
        if (rest > 0) w += rest;
    }
    return w;
}

}  // namespace

int response_from_modbus_network(BoardProcess& board, FrameBuf buf, int* len) {
    const int got = scada_collect(buf, read_scada_line, &board, pause_between_reads);
    if (got == 0) {
        reopen_slave_port(board);
        return 0;
    }
    board.rs485_slave_is_working = 1;
    *len = got;
    const bool online = DataRegs[DW_CONNECTION] == 1;
    if (!online || (buf[0] != DataRegs[DW_SU_ADDRESS] && buf[0] != 0)) return 0;
    reopen_slave_port(board);
    return 1;
}

int modbus_slave_job(BoardProcess& board) {
    if (board.setup_complete == 0) return 0;
    ReplyBuf buf;
    int len = 0;
    if (response_from_modbus_network(board, buf, &len) == 0) return 0;
    if (diagnostics()) {
        printf("response_from_modbus_network\n");
        for (int i = 0; i < len; ++i) printf("read_buf[%d] = %x\n", i, buf[i]);
    }
    board_modbus_funk(board, len, buf);
    write_regs_in_SU(board, 1, buf);
    del_queue(board);
    return 0;
}

int board_modbus_funk(BoardProcess& board, int len, FrameBuf buf) {
    const uint8_t function = buf[1];
    const int reply = modbus_build_reply(board, len, buf);
    const ssize_t written = reply > 0 ? send_reply(board, buf, reply) : 0;
    plat::sleep_ms(SCADA_REPLY_PAUSE_MS);
    // An archive read keeps the line open while it works, so that a master
    // reading block after block is not cut off; other replies close it.
    if (function != FN_ARCHIVE_READ) {
        reopen_slave_port(board);
    } else if (reply > 0 && written <= 0) {
        if (written == -1) printf("RS-485_2 write error\n");
        reopen_slave_port(board);
    }
    return 0;
}
