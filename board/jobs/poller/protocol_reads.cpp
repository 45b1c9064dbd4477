/*
 * Turns a table of register ranges into one request per range and writes each reply to the
 * channel. protokol_struct_init has to fill the table first, because the reads take their ranges
 * and the identification state from it.
 */
#include "jobs/poller/protocol_reads.h"

#include <algorithm>
#include <array>

#include "base/register_map.h"
#include "base/su_types.h"
#include "common/platform.h"
#include "jobs/poller/channel_writer.h"
#include "jobs/poller/device_transaction.h"
#include "rtu/frame.h"

namespace {

// Replaces the reply's CRC by the block's first register and seals it again.
bool forward_block(Poller& poller, FrameBuf reply, int len, int32_t first) {
    // len counts the CRC, so a 65-byte reply for 30 registers from 256 gets 01 00 at bytes 63 and
    // 64 and leaves with 67 bytes.
    rtu::put_be16(&reply[static_cast<size_t>(len - 2)], static_cast<uint16_t>(first));
    return write_channel_frame(poller, reply.data(), rtu::append_crc(reply.data(), len));
}

void read_protokol_blocks(Poller& poller, uint8_t function, const std::array<RegBlock, PROTOKOL_BLOCKS>& blocks) {
    for (const RegBlock& b : blocks) {
        // A zero count ends the list, so an empty table costs one pause and sends nothing.
        if (b.count == 0) {
            plat::sleep_ms(PROTOCOL_PAUSE_MS);
            return;
        }
        const auto first = static_cast<unsigned>(b.first);
        const auto count = static_cast<unsigned>(b.count);
        const int len =
            frame_request(poller, {device_address(), function, rtu::hi(first), rtu::lo(first), rtu::hi(count), rtu::lo(count)});
        ReplyBuf reply;
        const int got = transact(poller, len, reply);
        // A failed channel write drops the remaining blocks, while a missing reply only skips its
        // own.
        if (got > 0 && !forward_block(poller, reply, got, b.first)) return;
        plat::sleep_ms(PROTOCOL_PAUSE_MS);
    }
}

}  // namespace

void protokol_struct_init(uint16_t protocol, ProtokolStruct& table) {
    // Keeping the table also keeps IDENT_READ, so the identification is not requested again on
    // every call.
    if (table.built == PROTOKOL_BUILT && table.protocol == static_cast<int32_t>(protocol)) return;
    table = ProtokolStruct{};
    table.built = PROTOKOL_BUILT;
    table.protocol = protocol;
    const RegLayout* l = reg_layout(DataRegs[DW_SU_TYPE], protocol);
    // Without a layout the table stays empty but counts as built.
    if (l == nullptr) return;
    std::copy(l->input.begin(), l->input.end(), table.input.begin());
    std::copy(l->holding.begin(), l->holding.end(), table.holding.begin());
    table.ident_state = l->reads_ident ? IDENT_TO_READ : IDENT_NOT_WANTED;
}

void read_protokol_input_regs(Poller& poller, ProtokolStruct& table) { read_protokol_blocks(poller, FN_READ_INPUT, table.input); }

void read_protokol_holding_regs(Poller& poller, ProtokolStruct& table) { read_protokol_blocks(poller, FN_READ_HOLDING, table.holding); }

void read_protokol_2b_regs(Poller& poller, ProtokolStruct& table) {
    if (table.ident_state == IDENT_NOT_WANTED || table.ident_state == IDENT_READ) return;
    const int len = frame_request(poller, {device_address(), FN_DEVICE_ID, MEI_DEVICE_ID, 0x01, 0x00});
    ReplyBuf reply;
    const int got = transact(poller, len, reply);
    if (got > 0) {
        // Set before the write, so a reply lost in the channel is not requested again; without a
        // reply the next call retries.
        table.ident_state = IDENT_READ;
        if (!write_channel_frame(poller, reply.data(), got)) return;
    }
    plat::sleep_ms(PROTOCOL_PAUSE_MS);
}
