#include "modbus_slave.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive_read.h"
#include "ipc.h"
#include "main.h"
#include "platform.h"
#include "reboot.h"
#include "registers.h"

SendingQueue Sending{};
int (*su_transaction)(int mode, FrameBuf buf) = write_regs_in_SU;
int serial_port_slave = -1;
uint8_t rs485_slave_is_working = 0;

// ---------------------------------------------------------------- write queue

int enqueue(int len, const uint8_t* frame) {
    // A frame that does not fit a slot is refused rather than forwarded cut.
    if (len <= 0 || len > SLOT_BYTES) return 0;
    for (auto& p : Sending.paket) {
        if (p.busy != 0) continue;
        memcpy(p.data.data(), frame, static_cast<size_t>(len));
        p.paket_len = len;
        p.busy = 1;
        ++Sending.count;
        return 1;
    }
    return 0;
}

void del_queue() {
    for (auto& p : Sending.paket) {
        p.paket_len = 0;
        p.busy = 0;
    }
    Sending.count = 0;
}

int write_regs_in_SU(int mode, FrameBuf buf) {
    if (Sending.count == 0) return 0;
    gate_close();
    for (int i = 0; i < QUEUE_SLOTS; ++i) {
        Paket& p = Sending.paket[i];
        if (p.busy == 0) continue;
        if (work_mode & 1) printf("Sending.paket[%d].paket_len = %d\n", i, p.paket_len);
        p.busy = 0;
        if (Sending.count > 0) --Sending.count;
        const int fd = send_to_device_rs485_1(p.data.data(), &p.paket_len, DataRegs[DW_DEVICE_SPEED]);
        if (fd == -1) reboot_board(REBOOT_RS485_1);
        const int answer = response_from_device(buf, fd);
        if (answer > 0 && (work_mode & 1)) printf("response_from_device = %d\n", answer);
        if (mode == 0) {
            gate_open();
            return answer;
        }
    }
    Sending.count = 0;
    gate_open();
    return 0;
}

// ---------------------------------------------------------------- reception

void reopen_slave_port() {
    if (serial_port_slave != -1) close(serial_port_slave);
    serial_port_slave = init_ttyS1(DataRegs[DW_SCADA_SPEED]);
    if (serial_port_slave < 0) {
        printf("RS-485_2 initialization error\n");
        reboot_board(REBOOT_RS485_2);
    }
}

namespace {

constexpr int MIN_FRAME = 4;  // address, function, CRC

// The length of a request of this function, from its first `have` bytes; 0
// when the function has no fixed form here (such a frame ends where a read
// ends, and nothing may follow it).
int request_length(const uint8_t* f, int have) {
    if (have < 2) return 0;
    switch (f[1]) {
        case 1: case 2: case 3: case 4: case 5: case 6: return 8;
        case 15: case 16: return have >= 7 ? 9 + f[6] : 0;
        case 43: return have >= 3 && f[2] == 0x0E ? 7 : 0;
        case 50: return 5;
        case 51: return 11;
        case 52: return 12;
        default: return 0;
    }
}

// Keeps the frame of `len` bytes at `skip` alone at the buffer's start.
int take_frame(FrameBuf buf, int skip, int len, int received) {
    std::copy(buf.begin() + skip, buf.begin() + skip + len, buf.begin());
    std::fill(buf.begin() + len, buf.begin() + received, 0);
    return len;
}

// The frame among the bytes received when they are not one frame as they
// stand: after up to MAX_NOISE bytes of noise, and, for the functions whose
// requests have a fixed form, with bytes after its end (noise, or the start
// of a request the master sent too soon). Its length, or 0.
int frame_within(FrameBuf buf, int received) {
    for (int skip = 0; skip <= MAX_NOISE && received - skip >= MIN_FRAME; ++skip) {
        const int len = request_length(buf.data() + skip, received - skip);
        if (len >= MIN_FRAME && skip + len <= received && CRC16(buf.data() + skip, len) == 0)
            return take_frame(buf, skip, len, received);
        if (skip > 0 && CRC16(buf.data() + skip, received - skip) == 0)
            return take_frame(buf, skip, received - skip, received);
    }
    return 0;
}

}  // namespace

int scada_collect(FrameBuf buf, ReadFn read_some, void* ctx) {
    std::fill(buf.begin(), buf.end(), 0);
    int received = 0;
    // A first read of 1 to 3 bytes is not judged on its own: it may be line
    // noise, or the start of a request from a UART that hands bytes up one
    // at a time. Both are read on; the frame may start at the first byte or
    // after a few bytes of noise (which a busy loop may also find in one read
    // with the request), and noise alone ends, as any incomplete frame does,
    // with the line's silence.
    for (;;) {
        const ssize_t n = read_some(ctx, buf.data() + received, 1024);
        if (n < 0) return 0;
        if (n == 0) break;  // 0.2 s of silence
        received += static_cast<int>(n);
        if (received > MAX_REPLY) return 0;
        if (CRC16(buf.data(), received) == 0) return received;
        const int framed = frame_within(buf, received);
        if (framed > 0) return framed;
        plat::sleep_ms(1);
    }
    return 0;
}

namespace {

// A read of the SCADA line: 0 only for silence, -1 for any failure.
ssize_t read_scada_line(void*, uint8_t* dst, size_t room) {
    errno = 0;
    const ssize_t n = read(serial_port_slave, dst, room);
    return (n == 0 && errno != 0) ? -1 : n;
}

}  // namespace

int response_from_modbus_network(FrameBuf buf, int* len) {
    const int received = scada_collect(buf, read_scada_line, nullptr);
    if (received == 0) {
        reopen_slave_port();
        return 0;
    }
    rs485_slave_is_working = 1;
    *len = received;
    const bool online = DataRegs[DW_CONNECTION] == 1;
    if (!online || (buf[0] != DataRegs[DW_SU_ADDRESS] && buf[0] != 0)) return 0;
    reopen_slave_port();
    return 1;
}

int modbus_slave_job() {
    if (setup_complete == 0) return 0;
    std::array<uint8_t, REPLY_BUF_SIZE> buf;
    int len = 0;
    if (response_from_modbus_network(buf, &len) == 0) return 0;
    if (work_mode & 1) {
        printf("response_from_modbus_network\n");
        for (int i = 0; i < len; ++i) printf("read_buf[%d] = %x\n", i, buf[i]);
    }
    board_modbus_funk(len, buf);
    write_regs_in_SU(1, buf);
    del_queue();
    return 0;
}

// ---------------------------------------------------------------- dispatcher

namespace {

constexpr uint8_t EXC_ILLEGAL_FUNCTION = 1;
constexpr uint8_t EXC_ILLEGAL_ADDRESS = 2;
constexpr uint8_t EXC_ILLEGAL_VALUE = 3;

constexpr int ARCH_REPLY_FIXED = 15;  // address .. data length, and the CRC

int put_crc(FrameBuf buf, int len) {
    const uint16_t crc = CRC16(buf.data(), len);
    buf[len] = static_cast<uint8_t>(crc & 0xFF);
    buf[len + 1] = static_cast<uint8_t>(crc >> 8);
    return len + 2;
}

void put24(FrameBuf buf, int at, uint32_t v) {
    buf[at] = static_cast<uint8_t>(v >> 16);
    buf[at + 1] = static_cast<uint8_t>(v >> 8);
    buf[at + 2] = static_cast<uint8_t>(v);
}

uint32_t get24(FrameBuf buf, int at) {
    return static_cast<uint32_t>(buf[at]) << 16 | static_cast<uint32_t>(buf[at + 1]) << 8 | buf[at + 2];
}

// Writes a reply, a short write once more, then the line's pause; returns
// what the (last) write reported.
ssize_t send_reply(FrameBuf buf, int len) {
    ssize_t w = write(serial_port_slave, buf.data(), static_cast<size_t>(len));
    if (w > 0 && w < len) {
        const ssize_t rest = write(serial_port_slave, buf.data() + w, static_cast<size_t>(len - w));
        if (rest > 0) w += rest;
    }
    return w;
}

// The SU's own answer to a request the board does not serve, or 0.
int pass_through(int len, FrameBuf buf) {
    if (enqueue(len, buf.data()) == 0) return 0;
    return su_transaction(0, buf);
}

int exception_reply(FrameBuf buf, uint8_t function, uint8_t code) {
    buf[1] = static_cast<uint8_t>(function | 0x80);
    buf[2] = code;
    return put_crc(buf, 3);
}

int read_reply(FrameBuf buf, uint8_t function, uint8_t address, unsigned start, int quantity) {
    buf[2] = static_cast<uint8_t>(2 * quantity);
    for (int i = 0; i < quantity; ++i) {
        int held = 0;
        const uint16_t v = modbus_read_data(function, address, (start + static_cast<unsigned>(i)) & 0xFFFF, &held);
        buf[3 + 2 * i] = static_cast<uint8_t>(v >> 8);
        buf[4 + 2 * i] = static_cast<uint8_t>(v & 0xFF);
    }
    return put_crc(buf, 3 + 2 * quantity);
}

int archive_description(FrameBuf buf) {
    const uint16_t block = buf[2];
    buf[3] = static_cast<uint8_t>(get_arch_blocks_number());
    put24(buf, 4, get_arch_block_size(block));
    const uint16_t record = get_blocks_record_size(block);
    buf[7] = static_cast<uint8_t>(record >> 8);
    buf[8] = static_cast<uint8_t>(record & 0xFF);
    return put_crc(buf, 9);
}

int archive_search(FrameBuf buf) {
    const uint16_t block = buf[2];
    const uint32_t index = FindIndexInBlock(block, buf[3], buf[4], buf[5], buf[6], buf[7], buf[8]);
    put24(buf, 3, index);
    put24(buf, 6, get_arch_block_size(block) - index);
    return put_crc(buf, 9);
}

int archive_read(FrameBuf buf) {
    printf("mb_fn52 \n");
    const uint16_t block = buf[2];
    const uint8_t parameter = buf[3];
    const uint32_t first = get24(buf, 4);
    const uint32_t count = get24(buf, 7);
    const uint64_t data_len = static_cast<uint64_t>(count) * get_blocks_record_size(block);
    if (static_cast<uint64_t>(first) + count > get_arch_block_size(block) ||
        data_len + ARCH_REPLY_FIXED > REPLY_BUF_SIZE) {
        memset(buf.data() + 7, 0, 6);
        return put_crc(buf, 13);
    }
    put24(buf, 10, static_cast<uint32_t>(data_len));
    // Room for the zero byte the reader leaves after its data; the CRC then
    // takes its place.
    const uint32_t got = get_arch_data(block, parameter, first, count, buf.subspan(13, static_cast<size_t>(data_len) + 1));
    if (got != data_len) {
        put24(buf, 10, 0);
        return put_crc(buf, 13);
    }
    return put_crc(buf, 13 + static_cast<int>(data_len));
}

bool in_own_block(unsigned reg) { return reg >= OWN_BLOCK_FIRST && reg <= OWN_BLOCK_LAST; }

}  // namespace

uint16_t modbus_read_data(uint8_t function, uint8_t address, unsigned reg, int* held) {
    *held = 0;
    if (address == OWN_BLOCK_ADDRESS && in_own_block(reg)) {
        uint16_t v = 0;
        own_block_read(reg, v);
        *held = 1;
        return v;
    }
    const RegWindow w = reg_window();
    if (function == 4 && w == RegWindow::B && reg >= 0x1000) return 0;
    if ((function == 3 || function == 4) && w != RegWindow::None) {
        const int index = static_cast<int>(reg) - (function == 4 ? input_base() : holding_base());
        // Registers the pools do not mirror are the SU's to answer.
        if (index < 0 || index >= POOL_SIZE) return 0;
        *held = 1;
        return function == 4 ? Input_Regs_Pull[index] : Holding_Regs_Pull[index];
    }
    if (function == 43 && reg < static_cast<unsigned>(POOL_SIZE)) {
        *held = 1;
        return Regs_2b_Pull[reg];
    }
    return 0;
}

int modbus_write_data_converter(unsigned start, int quantity, int first_value, const uint8_t* frame, int len) {
    for (int k = 0; k < quantity; ++k) {
        const unsigned reg = (start + static_cast<unsigned>(k)) & 0xFFFF;
        if (in_own_block(reg)) {
            const int at = first_value + 2 * k;
            own_block_write(reg, static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]));
            continue;
        }
        if (k == 0) enqueue(len, frame);
        break;
    }
    return Sending.count;
}

int modbus_build_reply(int len, FrameBuf buf) {
    const uint8_t address = buf[0];
    const uint8_t function = buf[1];
    const unsigned start = static_cast<unsigned>(buf[2] << 8 | buf[3]);
    const int quantity = function == 6 ? 1 : (buf[4] << 8 | buf[5]);
    int reply = 0;  // bytes to send; 0: no reply

    const bool quantity_free = function == 5 || function == 43 || function == 50 || function == 51 || function == 52;
    if (!quantity_free && quantity > MAX_READ_QUANTITY) {
        reply = exception_reply(buf, function, EXC_ILLEGAL_ADDRESS);
    } else if (function == 3 || function == 4) {
        int held = 0;
        modbus_read_data(function, address, start, &held);
        if (quantity == 0)
            reply = exception_reply(buf, function, EXC_ILLEGAL_VALUE);
        else if (held)
            reply = read_reply(buf, function, address, start, quantity);
        else
            reply = pass_through(len, buf);
    } else if (function == 6 || function == 16) {
        const int first_value = function == 16 ? 7 : 4;
        if (quantity == 0) {
            reply = exception_reply(buf, function, EXC_ILLEGAL_VALUE);
        } else if (address == 0) {
            reply = pass_through(len, buf);
        } else if (first_value + 2 * quantity > len - 2) {
            // The values the quantity announces are not in the frame.
            reply = exception_reply(buf, function, EXC_ILLEGAL_VALUE);
        } else {
            const bool local = in_own_block(start);
            const bool all_local = local && start + static_cast<unsigned>(quantity) - 1 <= OWN_BLOCK_LAST;
            if (local && !all_local) {
                // Runs past the board's block: refused whole, so that the
                // answer agrees with what was done: nothing.
                reply = exception_reply(buf, function, EXC_ILLEGAL_ADDRESS);
            } else if (modbus_write_data_converter(start, quantity, first_value, buf.data(), len) > 0) {
                update_holding_regs2(quantity, buf.data(), len);
                reply = put_crc(buf, 6);
            } else if (all_local) {
                reply = put_crc(buf, 6);  // applied to the board's own block
            } else {
                reply = len > SLOT_BYTES ? exception_reply(buf, function, EXC_ILLEGAL_VALUE) : 0;
            }
        }
    } else if (function == 5) {
        if (enqueue(len, buf.data()) == 1) reply = len;
    } else if (function == 43) {
        const int cached = std::min(Regs_2b_Pull[0] << 8 | Regs_2b_Pull[1], POOL_SIZE - 2);
        if (cached > 0) {
            memcpy(buf.data(), Regs_2b_Pull.data() + 2, static_cast<size_t>(cached));
            reply = cached;
        } else {
            reply = pass_through(len, buf);  // nothing cached yet: the SU answers itself
        }
    } else if (function == 50) {
        reply = archive_description(buf);
    } else if (function == 51) {
        reply = archive_search(buf);
    } else if (function == 52) {
        reply = archive_read(buf);
    } else {
        reply = exception_reply(buf, function, EXC_ILLEGAL_FUNCTION);
    }
    return reply;
}

int board_modbus_funk(int len, FrameBuf buf) {
    const uint8_t function = buf[1];
    const int reply = modbus_build_reply(len, buf);
    const ssize_t written = reply > 0 ? send_reply(buf, reply) : 0;
    plat::sleep_ms(30);
    if (function != 52) {
        reopen_slave_port();
    } else if (reply > 0 && written <= 0) {
        if (written == -1) printf("RS-485_2 write error\n");
        reopen_slave_port();
    }
    return 0;
}
