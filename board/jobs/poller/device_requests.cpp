/*
 * Builds each request in the poller's transmit buffer, sends it as one transaction, and puts the
 * answer in the shared DataRegs or the caller's buffer. A poll runs from send_request_holding_regs
 * into handle_poll_reply, which stores the words, forwards the frame through the channel FIFO and
 * may then start the protocol reads. The archive reads share file_record_read, which leaves
 * judging the reply to copy_file_record_reply. The settings and measurement file numbers follow
 * from the SU type in DataRegs, so that word has to be set before those reads.
 */
#include "jobs/poller/device_requests.h"

#include <algorithm>
#include <cstdio>

#include "base/process_env.h"
#include "base/register_map.h"
#include "base/su_types.h"
#include "common/platform.h"
#include "jobs/poller/channel_writer.h"
#include "jobs/poller/device_transaction.h"
#include "jobs/poller/poller_process.h"
#include "jobs/poller/protocol_reads.h"

namespace {

using rtu::hi;
using rtu::lo;

// The identification block: registers 0 to 20.
constexpr uint8_t ID_BLOCK_REQUEST_COUNT = ID_BLOCK_WORDS;

enum class FileRecord { Settings, Measurements, FastArch };

// Returns the registers copied, which may be fewer than count; dest needs room for 2 * count bytes
// and stays untouched when the result is 0.
int file_record_read(Poller& poller, FileRecord what, uint8_t file, uint32_t start, uint16_t count, uint8_t* dest) {
    const uint8_t address = device_address();
    // Bits 16 to 23 of start go in the byte after the file number, ahead of its two lower bytes:
    // start 0x012345 travels as 01 23 45.
    const int len = frame_request(poller, {address, FN_FILE_RECORD, 0x07, 0x06, file, lo(start >> 16), hi(start), lo(start),
                                   hi(count), lo(count)});
    ReplyBuf reply;
    const int got = transact(poller, len, reply);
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

}  // namespace

int send_find_message(Poller& poller, int address) {
    const int len =
        frame_request(poller, {lo(static_cast<unsigned>(address)), FN_IDENT_BLOCK, 0x00, 0x00, 0x00, ID_BLOCK_REQUEST_COUNT});
    ReplyBuf reply;
    if (probe(poller, len, reply) == 0) return 0;
    if (diagnostics()) printf("device found: address = %d\n", address);
    return 1;
}

int send_request_holding_regs(Poller& poller) {
    const int len = frame_request(poller, {device_address(), FN_IDENT_BLOCK, 0x00, 0x00, 0x00, ID_BLOCK_REQUEST_COUNT});
    ReplyBuf reply;
    const int got = transact(poller, len, reply);
    if (got == 0) return 0;
    return handle_poll_reply(poller, reply, got);
}

int handle_poll_reply(Poller& poller, FrameBuf reply, int len) {
    // The protocol word is written at len - 2, so a shorter reply would put it before the buffer.
    if (len < 2 || len > MAX_REPLY) return 0;
    if (diagnostics())
        printf("************** device %d holding regs read len = %d **********\n", device_address(), len);
    // The count byte decides how many words are taken, up to the block's 21;
    // bytes past the reply read as the buffer's zeros, never past the buffer.
    const int d = reply[2];
    for (int k = 0; k < ID_BLOCK_WORDS && 2 * k < d; ++k)
        DataRegs[DW_ID_BLOCK + k] = static_cast<uint16_t>(reply[3 + 2 * k] * 256 + reply[4 + 2 * k]);

    // The protocol takes the place of the reply's CRC, and a new CRC follows it. With 21 words the
    // count byte goes from 42 to 44, the protocol lands in bytes 45 and 46, and the 47-byte reply
    // leaves as 49 bytes.
    reply[2] = static_cast<uint8_t>(d + 2);
    rtu::put_be16(&reply[static_cast<size_t>(len - 2)], DataRegs[DW_PROTOCOL]);
    // A frame the board did not take still returns 1, because the SU answered and the poll must
    // not count as missed; only the protocol reads are skipped this time.
    if (!write_channel_frame(poller, reply.data(), rtu::append_crc(reply.data(), len))) return 1;

    const uint16_t protocol = DataRegs[DW_PROTOCOL];
    if (reads_protocol_blocks(DataRegs[DW_SU_TYPE], protocol)) {
        plat::sleep_ms(PROTOCOL_PAUSE_MS);
        protokol_struct_init(protocol, poller.protokol);
        read_protokol_input_regs(poller, poller.protokol);
        read_protokol_holding_regs(poller, poller.protokol);
        read_protokol_2b_regs(poller, poller.protokol);
    }
    return 1;
}

int write_message(Poller& poller, int address, uint16_t reg, uint16_t value) {
    const int len =
        frame_request(poller, {lo(static_cast<unsigned>(address)), FN_WRITE_WORD, hi(reg), lo(reg), hi(value), lo(value)});
    ReplyBuf reply;
    if (transact(poller, len, reply) == 0) return 0;
    if (diagnostics()) printf("Register %d has been overwritten - %d\n", reg, value);
    return 1;
}

int send_request_settings_regs(Poller& poller, uint16_t start, uint16_t count, uint8_t* dest) {
    return file_record_read(poller, FileRecord::Settings, settings_file_number(DataRegs[DW_SU_TYPE]), start, count, dest);
}

int send_request_measurements(Poller& poller, uint32_t start, uint16_t count, uint8_t* dest) {
    return file_record_read(poller, FileRecord::Measurements, measurements_file_number(DataRegs[DW_SU_TYPE]), start, count, dest);
}

int send_request_fast_arch(Poller& poller, uint32_t start, uint16_t count, uint8_t* dest) {
    return file_record_read(poller, FileRecord::FastArch, FAST_ARCHIVE_FILE_NUMBER, start, count, dest);
}

// The data start at byte 5, as many as byte 2 says less 2, never more than
// were asked for. Only a record reply whole by its own fields is copied: an
// exception holds its code where byte 2 would be, and a count that
// overstates or understates the frame would hand out the CRC or stale buffer
// bytes as registers.
int copy_file_record_reply(std::span<const uint8_t, REPLY_BUF_SIZE> reply, int len, uint16_t count, uint8_t* dest) {
    constexpr int HEAD = 5, REFERENCE_TYPE = 6;
    if (len < HEAD + 2 || len > MAX_REPLY || reply[1] != FN_FILE_RECORD) return 0;
    const int data = reply[2];
    // For 50 registers byte 2 is 102, byte 3 is 101 and the reply is 107 bytes long. Byte 2 holds
    // only the low eight bits of a longer count, so an excess of exactly 256 bytes or a multiple
    // of it is accepted.
    if (data < 4 || data % 2 != 0 || reply[3] != data - 1 || reply[4] != REFERENCE_TYPE || len < 3 + data + 2 ||
        (len - 3 - data - 2) % 256 != 0)
        return 0;
    // The copy follows byte 2 even when the frame is longer, so one reply yields at most 126
    // registers (254 - 2 bytes).
    const int n = std::min(data - 2, 2 * static_cast<int>(count));
    std::copy_n(reply.begin() + HEAD, n, dest);
    return n / 2;
}
