#include "modbus_master.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "archive.h"
#include "ipc.h"
#include "main.h"
#include "platform.h"
#include "reboot.h"
#include "registers.h"

std::array<uint8_t, TX_BUF_SIZE> rs485_master_tx_buf{};
int to_server_fifo = -1;
pid_t modbus_daemon_process_pid = 0;
int32_t unit_find_flag = 0;
int32_t unit_find_counter = 0;
time_t sem_time_start = 0;
time_t sem_time_end = 0;
ProtokolStruct protokol{};
DeviceTransaction device_transaction = rs485_transaction;
void (*frame_sync)() = ::sync;

namespace {

constexpr uint8_t FN_READ_HOLDING = 0x03;
constexpr uint8_t FN_READ_INPUT = 0x04;
constexpr uint8_t FN_FILE_RECORD = 0x14;
constexpr uint8_t FN_IDENT_BLOCK = 0x15;
constexpr uint8_t FN_WRITE_WORD = 0x16;
constexpr uint8_t FN_DEVICE_ID = 0x2B;

bool diagnostics() { return (work_mode & 1) != 0; }

uint8_t device_address() { return static_cast<uint8_t>(DataRegs[DW_SU_ADDRESS] & 0xFF); }

uint8_t hi(unsigned v) { return static_cast<uint8_t>((v >> 8) & 0xFF); }
uint8_t lo(unsigned v) { return static_cast<uint8_t>(v & 0xFF); }

// Appends the CRC behind the first len bytes, low byte first; the new length.
int append_crc(uint8_t* frame, int len) {
    const uint16_t crc = CRC16(frame, len);
    frame[len] = lo(crc);
    frame[len + 1] = hi(crc);
    return len + 2;
}

// Builds a request in rs485_master_tx_buf; its length with the CRC.
int frame_request(std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), rs485_master_tx_buf.begin());
    return append_crc(rs485_master_tx_buf.data(), static_cast<int>(bytes.size()));
}

// Sends the request in rs485_master_tx_buf and collects the reply. A reply is
// this request's only when it comes from the address asked, for the function
// asked (or as its exception): an SU that answers late would otherwise have its
// answer to the last request taken for this one's, and be found at the next
// address of a search, or have one block's values stored as another's.
int transact(int len, std::span<uint8_t, REPLY_BUF_SIZE> reply) {
    const int got = device_transaction(rs485_master_tx_buf.data(), len, reply);
    if (got > 0 && (reply[0] != rs485_master_tx_buf[0] || (reply[1] & 0x7F) != rs485_master_tx_buf[1])) return 0;
    return got;
}

void put_be16(uint8_t* p, uint16_t v) {
    p[0] = hi(v);
    p[1] = lo(v);
}

bool reads_protocol_blocks(uint16_t type, uint16_t protocol) {
    return type == 1 || type == 2 || ((type == 3 || type == 4) && protocol != 0);
}

struct Layout {
    std::array<RegBlock, 4> input;
    std::array<RegBlock, 2> holding;
    int32_t ident;
};

// By protocol number counted from the type's first protocol.
constexpr std::array<Layout, 3> LAYOUTS = {{
    {{{{256, 30}}}, {{{544, 45}}}, IDENT_NOT_WANTED},
    {{{{256, 50}, {306, 47}}}, {{{544, 40}, {584, 55}}}, IDENT_TO_READ},
    {{{{0, 42}, {42, 48}, {90, 48}, {138, 16}}}, {{{0, 42}, {42, 42}}}, IDENT_TO_READ},
}};

// Replaces the reply's CRC by the block's first register and seals it again.
int forward_block(std::span<uint8_t, REPLY_BUF_SIZE> reply, int len, int32_t first) {
    put_be16(&reply[static_cast<size_t>(len - 2)], static_cast<uint16_t>(first));
    return write_channel_frame(reply.data(), append_crc(reply.data(), len));
}

void read_protokol_blocks(uint8_t function, const std::array<RegBlock, PROTOKOL_BLOCKS>& blocks) {
    for (const RegBlock& b : blocks) {
        if (b.count == 0) {
            plat::sleep_ms(PROTOCOL_PAUSE_MS);
            return;
        }
        const int len = frame_request({device_address(), function, hi(static_cast<unsigned>(b.first)),
                                       lo(static_cast<unsigned>(b.first)), hi(static_cast<unsigned>(b.count)),
                                       lo(static_cast<unsigned>(b.count))});
        ReplyBuf reply;
        const int got = transact(len, reply);
        if (got > 0 && forward_block(reply, got, b.first) != 0) return;
        plat::sleep_ms(PROTOCOL_PAUSE_MS);
    }
}

enum class FileRecord { Settings, Measurements, FastArch };

int file_record_read(FileRecord what, uint8_t file, uint32_t start, uint16_t count, uint8_t* dest) {
    const uint8_t address = device_address();
    const int len = frame_request({address, FN_FILE_RECORD, 0x07, 0x06, file, lo(start >> 16), hi(start), lo(start),
                                   hi(count), lo(count)});
    ReplyBuf reply;
    const int got = transact(len, reply);
    if (got == 0) return 0;
    if (diagnostics()) {
        switch (what) {
            case FileRecord::Settings:
                printf("************** device %d settings read len = %d **********\n", address, got);
                break;
            case FileRecord::Measurements:
                printf("************** device %d measurements read len = %d **********\n", address, got);
                break;
            case FileRecord::FastArch:
                printf("************** device %d fast arch read len = %d **********\n", address, got);
                break;
        }
    }
    return copy_file_record_reply(reply, got, count, dest);
}

bool has_fast_archive() {
    const uint16_t type = DataRegs[DW_SU_TYPE];
    return type == 3 || type == 4;
}

void search_scan() {
    bool found = false;
    for (int address = 1; address <= SEARCH_LAST_ADDRESS && !found; ++address) {
        sem_control();
        if (send_find_message(address) == 0) continue;
        modbus_master_init_for_device(address - 1);
        send_status_message(1);
        unit_find_flag = 1;
        unit_find_counter = 0;
        found = true;
    }
    search_scan_ended(found);
}

void poll_once() {
    plat::sleep_ms(POLL_PERIOD_MS);
    sem_control();
    if (read_holding_regs() == 0) {
        ++DataRegs[DW_POLL_FAILURES];
    } else {
        DataRegs[DW_POLL_FAILURES] = 0;
        if (DataRegs[DW_ARCHIVE_CLEAR] == 1) {
            archive_delete();
            write_message(DataRegs[DW_SU_ADDRESS], 4, 0);
            DataRegs[DW_ARCHIVE_CLEAR] = 0;
        }
        archive_job();
    }
    if (DataRegs[DW_POLL_FAILURES] >= MAX_POLL_FAILURES) {
        DataRegs[DW_CONNECTION] = 0;
        DataRegs[DW_POLL_FAILURES] = 0;
        sem_control();
        send_status_message(0);
    }
}

}  // namespace

// A line that cannot even transmit leaves nothing to do but restart.
int rs485_transaction(const uint8_t* request, int len, std::span<uint8_t, REPLY_BUF_SIZE> reply) {
    const int32_t length = len;
    const int fd = send_to_device_rs485_1(request, &length, DataRegs[DW_DEVICE_SPEED]);
    if (fd < 0) reboot_board(REBOOT_RS485_1);
    return response_from_device(reply, fd);
}

int ModbusDaemonStart() {
    fflush(stdout);
    if (LogFd != nullptr) fflush(LogFd);
    const pid_t board = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        printf("Error: Start Modbus daemon failed (%s)\n", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        // Nothing reads the frames of a poller whose board process is gone;
        // it must not live on polling the SU for nobody.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != board) _exit(0);
        // The board process's watch over its poller is not the poller's.
        lock_wait_tick = nullptr;
        ModbusDaemon();
        // The board process's exit handlers are not the poller's to run.
        _exit(0);
    }
    modbus_daemon_process_pid = pid;
    return 0;
}

void ModbusDaemon() {
    const std::string fifo = plat::path("/tmp/fifo_chanel");
    if (!make_private_fifo(fifo)) {
        printf("Error while FIFO creating\n");
        fflush(stdout);
        _exit(0);
    }
    to_server_fifo = open_private_fifo(fifo, O_WRONLY | O_NONBLOCK);
    printf("Modbus daemon started...\n");
    fflush(stdout);
    ArchiveDaemonStart();
    archive_ready = 0;
    unit_find_flag = 0;
    unit_find_counter = 0;
    ipckey = ftok(plat::path("/tmp/settings").c_str(), 42);
    mq_id = create_board_queue(ipckey);
    for (;;) {
        sem_control();
        modbus_master_job();
    }
}

void sem_control() {
    sem_time_start = plat::now();
    int value = 1;
    if (sem2 != nullptr) sem_getvalue(sem2, &value);
    // Spins without sleeping: the gate is closed only while the board process
    // forwards a SCADA write, and the poll must follow it at once.
    while (value <= 0) {
        sem_getvalue(sem2, &value);
        sem_time_end = plat::now();
        if (sem_time_end - sem_time_start > GATE_LIMIT_S) reboot_board(REBOOT_SEMAPHORE);
    }
}

int modbus_master_job() {
    switch (DataRegs[DW_CONNECTION]) {
        case 0: search_scan(); break;
        case 1: poll_once(); break;
        default: break;
    }
    return 0;
}

void modbus_master_init_for_device(int search_index) {
    DataRegs[DW_SU_ADDRESS] = static_cast<uint16_t>(search_index + 1);
    DataRegs[DW_CONNECTION] = 1;
}

// A scan that found nobody counts; an SU that is gone for good (or never came)
// ends in a reboot that names the cause, rather than in the supervisor's
// anonymous one for a heartbeat that stopped.
void search_scan_ended(bool found) {
    if (!found) ++unit_find_counter;
    if ((unit_find_flag == 1 && unit_find_counter > EMPTY_SCANS_AFTER_FOUND) ||
        unit_find_counter > EMPTY_SCANS_NEVER_FOUND)
        reboot_board(REBOOT_NO_DEVICE);
}

int send_find_message(int address) {
    const int len = frame_request({lo(static_cast<unsigned>(address)), FN_IDENT_BLOCK, 0x00, 0x00, 0x00, 0x15});
    ReplyBuf reply;
    if (transact(len, reply) == 0) return 0;
    if (diagnostics()) printf("device found: address = %d\n", address);
    return 1;
}

int send_request_holding_regs() {
    const int len = frame_request({device_address(), FN_IDENT_BLOCK, 0x00, 0x00, 0x00, 0x15});
    ReplyBuf reply;
    const int got = transact(len, reply);
    if (got == 0) return 0;
    return handle_poll_reply(reply, got);
}

int handle_poll_reply(std::span<uint8_t, REPLY_BUF_SIZE> reply, int len) {
    if (len < 2 || len > MAX_REPLY) return 0;
    if (diagnostics())
        printf("************** device %d holding regs read len = %d **********\n", device_address(), len);
    // The count byte decides how many words are taken, up to the block's 21;
    // bytes past the reply read as the buffer's zeros, never past the buffer.
    const int d = reply[2];
    for (int k = 0; k < ID_BLOCK_WORDS && 2 * k < d; ++k)
        DataRegs[DW_ID_BLOCK + k] = static_cast<uint16_t>(reply[3 + 2 * k] * 256 + reply[4 + 2 * k]);

    reply[2] = static_cast<uint8_t>(d + 2);
    put_be16(&reply[static_cast<size_t>(len - 2)], DataRegs[DW_PROTOCOL]);
    if (write_channel_frame(reply.data(), append_crc(reply.data(), len)) != 0) return 1;

    const uint16_t protocol = DataRegs[DW_PROTOCOL];
    if (reads_protocol_blocks(DataRegs[DW_SU_TYPE], protocol)) {
        plat::sleep_ms(PROTOCOL_PAUSE_MS);
        protokol_struct_init(protocol, protokol);
        read_protokol_input_regs(protokol);
        read_protokol_holding_regs(protokol);
        read_protokol_2b_regs(protokol);
    }
    return 1;
}

int write_message(int address, uint16_t reg, uint16_t value) {
    const int len =
        frame_request({lo(static_cast<unsigned>(address)), FN_WRITE_WORD, hi(reg), lo(reg), hi(value), lo(value)});
    ReplyBuf reply;
    if (transact(len, reply) == 0) return 0;
    if (diagnostics()) printf("Register %d has been overwritten - %d\n", reg, value);
    return 1;
}

int send_request_settings_regs(uint16_t start, uint16_t count, uint8_t* dest) {
    return file_record_read(FileRecord::Settings, has_fast_archive() ? 1 : 0, start, count, dest);
}

int send_request_measurements(uint32_t start, uint16_t count, uint8_t* dest) {
    return file_record_read(FileRecord::Measurements, has_fast_archive() ? 2 : 1, start, count, dest);
}

int send_request_fast_arch(uint32_t start, uint16_t count, uint8_t* dest) {
    return file_record_read(FileRecord::FastArch, 3, start, count, dest);
}

// The data start at byte 5 and are as long as byte 2 says less 2, but never
// more than was asked for, and never beyond the reply's own data: a count byte
// that overstates must not hand out the CRC or stale buffer bytes as registers.
int copy_file_record_reply(std::span<const uint8_t, REPLY_BUF_SIZE> reply, int len, uint16_t count, uint8_t* dest) {
    const int stated = reply[2] - 2;
    if (stated <= 0) return 0;
    const int n = std::min({stated, 2 * static_cast<int>(count), std::max(0, len - 7)});
    std::copy_n(reply.begin() + 5, n, dest);
    return n / 2;
}

void protokol_struct_init(uint16_t protocol, ProtokolStruct& table) {
    if (table.built == PROTOKOL_BUILT && table.protocol == static_cast<int32_t>(protocol)) return;
    table = ProtokolStruct{};
    table.built = PROTOKOL_BUILT;
    table.protocol = protocol;
    const uint16_t type = DataRegs[DW_SU_TYPE];
    int step = -1;
    if (type == 1 || type == 2)
        step = protocol;
    else if (type == 3 || type == 4)
        step = protocol - 1;
    if (step < 0 || step >= static_cast<int>(LAYOUTS.size())) return;
    const Layout& l = LAYOUTS[static_cast<size_t>(step)];
    std::copy(l.input.begin(), l.input.end(), table.input.begin());
    std::copy(l.holding.begin(), l.holding.end(), table.holding.begin());
    table.ident_state = l.ident;
}

void read_protokol_input_regs(ProtokolStruct& table) { read_protokol_blocks(FN_READ_INPUT, table.input); }

void read_protokol_holding_regs(ProtokolStruct& table) { read_protokol_blocks(FN_READ_HOLDING, table.holding); }

void read_protokol_2b_regs(ProtokolStruct& table) {
    if (table.ident_state == IDENT_NOT_WANTED || table.ident_state == IDENT_READ) return;
    const int len = frame_request({device_address(), FN_DEVICE_ID, 0x0E, 0x01, 0x00});
    ReplyBuf reply;
    const int got = transact(len, reply);
    if (got > 0) {
        table.ident_state = IDENT_READ;
        if (write_channel_frame(reply.data(), got) != 0) return;
    }
    plat::sleep_ms(PROTOCOL_PAUSE_MS);
}

namespace {

// The 8-byte frame that sets one word of the board's map: address, 3, 0xFF,
// the word, 0xFF, the value, CRC.
int send_word_frame(uint8_t word, uint8_t value) {
    uint8_t* b = rs485_master_tx_buf.data();
    b[0] = device_address();
    b[1] = 0x03;
    b[2] = 0xFF;
    b[3] = word;
    b[4] = 0xFF;
    b[5] = value;
    return write_channel_frame(b, append_crc(b, 6));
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
        to_server_fifo = open_private_fifo(plat::path("/tmp/fifo_chanel"), O_WRONLY | O_NONBLOCK);
        return -1;
    }
    frame_sync();
    return 0;
}

void poller_init() {
    protokol = ProtokolStruct{};
    unit_find_flag = 0;
    unit_find_counter = 0;
    archive_ready = 0;
    OldArchServerTime = 0;
    rs485_master_tx_buf.fill(0);
    device_transaction = rs485_transaction;
    frame_sync = ::sync;
}
