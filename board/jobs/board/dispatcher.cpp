/*
 * Builds the reply to one SCADA request in the same buffer that holds the request, so request
 * fields have to be read before reply bytes cover them. modbus_build_reply chooses by function
 * code and returns the number of bytes to send, with 0 meaning silence. Register reads are
 * answered from the pools or the board's own block only if modbus_read_data reports every register
 * as held; otherwise pass_through queues the frame and runs a transaction with the SU. Unicast
 * writes go through modbus_write_data_converter, which applies own-block values at once and queues
 * other frames. Archive requests are answered through the archive reader.
 */
#include "jobs/board/dispatcher.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "jobs/board/board_process.h"
#include "base/register_map.h"
#include "jobs/board/archive_reader.h"
#include "jobs/board/write_queue.h"


namespace {

constexpr int ARCH_REPLY_FIXED = 15;  // address .. data length, and the CRC

int put_crc(FrameBuf buf, int len) { return rtu::append_crc(buf.data(), len); }

// The SU's own answer to a request the board does not serve, or 0.
int pass_through(BoardProcess& board, int len, FrameBuf buf) {
    // A frame the queue does not take ends here without a reply, and no transaction with the SU is
    // started.
    if (enqueue(board, len, buf.data()) == 0) return 0;
    return board.seams.su_transaction(board, 0, buf);
}

// The address in byte 0 stays from the request. The function is passed by value because byte 1 is
// overwritten here.
int exception_reply(FrameBuf buf, uint8_t function, uint8_t code) {
    buf[1] = static_cast<uint8_t>(function | EXCEPTION_FLAG);
    buf[2] = code;
    return put_crc(buf, 3);
}

// Bytes 0 and 1 stay from the request. The byte count fits its single byte because the caller
// limits quantity to 125, which gives 250. The held result is ignored, as read_held has already
// checked the whole range.
int read_reply(const RegisterPools& pools, FrameBuf buf, uint8_t function, uint8_t address, unsigned start, int quantity) {
    buf[2] = static_cast<uint8_t>(2 * quantity);
    for (int i = 0; i < quantity; ++i) {
        int held = 0;
        const uint16_t v = modbus_read_data(pools, function, address, (start + static_cast<unsigned>(i)) & 0xFFFF, &held);
        rtu::put_be16(&buf[static_cast<size_t>(3 + 2 * i)], v);
    }
    return put_crc(buf, 3 + 2 * quantity);
}

int archive_description(BoardProcess& board, FrameBuf buf) {
    const uint16_t block = buf[2];
    buf[3] = static_cast<uint8_t>(get_arch_blocks_number());
    rtu::put_be24(&buf[4], get_arch_block_size(board, block));
    const uint16_t record = get_blocks_record_size(block);
    rtu::put_be16(&buf[7], record);
    return put_crc(buf, 9);
}

int archive_search(BoardProcess& board, FrameBuf buf) {
    const uint16_t block = buf[2];
    // The search key lies in bytes 3 to 8, where the reply puts its two counts, so the search must
    // run before either is written.
    const uint32_t index = FindIndexInBlock(block, buf[3], buf[4], buf[5], buf[6], buf[7], buf[8]);
    rtu::put_be24(&buf[3], index);
    // A rotation between the search and this count can leave fewer records
    // than the index; none remain then, rather than a wrapped-around count.
    const uint32_t size = get_arch_block_size(board, block);
    // With 100 records and index 40, the reply carries 60.
    rtu::put_be24(&buf[6], size > index ? size - index : 0);
    return put_crc(buf, 9);
}

int archive_read(BoardProcess& board, FrameBuf buf) {
    printf("mb_fn52 \n");
    const uint16_t block = buf[2];
    const uint8_t parameter = buf[3];
    const uint32_t first = rtu::get_be24(&buf[4]);
    const uint32_t count = rtu::get_be24(&buf[7]);
    // The product needs 64 bits: the largest 24-bit count, 16777215, times a 300-byte record is
    // about 5.03 billion, more than 32 bits hold.
    const uint64_t data_len = static_cast<uint64_t>(count) * get_blocks_record_size(block);
    // The range must lie inside the block, and 13 header bytes, the data and 2 CRC bytes must fit
    // the reply buffer. This check also covers the reader's extra zero byte, which falls into the
    // CRC's room.
    if (static_cast<uint64_t>(first) + count > get_arch_block_size(board, block) ||
        data_len + ARCH_REPLY_FIXED > REPLY_BUF_SIZE) {
        // Clears the count (bytes 7 to 9) and the data length (bytes 10 to 12). The block,
        // parameter and first index still echo the request.
        memset(buf.data() + 7, 0, 6);
        return put_crc(buf, 13);
    }
    rtu::put_be24(&buf[10], static_cast<uint32_t>(data_len));
    // Room for the zero byte the reader leaves after its data; the CRC then
    // takes its place.
    const uint32_t got = get_arch_data(board, block, parameter, first, count, buf.subspan(13, static_cast<size_t>(data_len) + 1));
    // A short read is not sent in part: the data length becomes 0 and the reply ends after the
    // header, while the requested count stays in it.
    if (got != data_len) {
        rtu::put_be24(&buf[10], 0);
        return put_crc(buf, 13);
    }
    return put_crc(buf, 13 + static_cast<int>(data_len));
}

bool in_own_block(unsigned reg) { return reg >= OWN_BLOCK_FIRST && reg <= OWN_BLOCK_LAST; }

// A read is served from the map only when the map holds every register of it.
bool read_held(const RegisterPools& pools, uint8_t function, uint8_t address, unsigned start, int quantity) {
    // One register that is not held sends the whole request to the SU, so a reply never mixes pool
    // values with the SU's. A quantity of 0 would count as held; the caller refuses it first.
    for (int i = 0; i < quantity; ++i) {
        int held = 0;
        modbus_read_data(pools, function, address, (start + static_cast<unsigned>(i)) & 0xFFFF, &held);
        if (!held) return false;
    }
    return true;
}

}  // namespace

// A returned 0 is ambiguous by itself: *held tells a register whose value is zero from one that
// has no value here.
uint16_t modbus_read_data(const RegisterPools& pools, uint8_t function, uint8_t address, unsigned reg, int* held) {
    *held = 0;
    if (address == OWN_BLOCK_ADDRESS && in_own_block(reg)) {
        uint16_t v = 0;
        own_block_read(reg, v);
        *held = 1;
        return v;
    }
    const RegLayout* layout = current_layout();
    if (function == FN_READ_INPUT && layout != nullptr && layout->input_below_0x1000_only && reg >= 0x1000) return 0;
    if ((function == FN_READ_HOLDING || function == FN_READ_INPUT) && layout != nullptr) {
        // The index is negative for a register below the base, so the held check has to come
        // before the pool is indexed.
        const int index = static_cast<int>(reg) - (function == FN_READ_INPUT ? input_base() : holding_base());
        // Registers the pools do not mirror, or that no block of the SU has
        // brought yet, are the SU's to answer: a pool's zero is nobody's value.
        const bool input = function == FN_READ_INPUT;
        if (!(input ? input_regs_held(pools, index, 1) : holding_regs_held(pools, index, 1))) return 0;
        *held = 1;
        return input ? pools.Input_Regs_Pull[index] : pools.Holding_Regs_Pull[index];
    }
    if (function == FN_DEVICE_ID && reg < static_cast<unsigned>(POOL_SIZE)) {
        *held = 1;
        return pools.Regs_2b_Pull[reg];
    }
    return 0;
}

int modbus_write_data_converter(BoardProcess& board, unsigned start, int quantity, int first_value, const uint8_t* frame, int len) {
    for (int k = 0; k < quantity; ++k) {
        const unsigned reg = (start + static_cast<unsigned>(k)) & 0xFFFF;
        if (in_own_block(reg)) {
            // For a multiple write the values start at byte 7, so k = 2 takes bytes 11 and 12,
            // high byte first.
            const int at = first_value + 2 * k;
            own_block_write(reg, static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]));
            continue;
        }
        // The frame is queued whole, so one enqueue at the first register covers the rest and the
        // loop stops. A range that starts in the own block and leaves it would stop here with
        // nothing queued; modbus_build_reply refuses such a range beforehand.
        if (k == 0) enqueue(board, len, frame);
        break;
    }
    return board.Sending.count;
}

int modbus_build_reply(BoardProcess& board, int len, FrameBuf buf) {
    const uint8_t address = buf[0];
    const uint8_t function = buf[1];
    const unsigned start = static_cast<unsigned>(buf[2] << 8 | buf[3]);
    // A single-register write carries its value in bytes 4 and 5, so reading them as a quantity
    // would refuse values above 125.
    const int quantity = function == FN_WRITE_REGISTER ? 1 : (buf[4] << 8 | buf[5]);
    int reply = 0;  // bytes to send; 0: no reply

    // In these requests bytes 4 and 5 are not a register count, so the limit must not apply. In an
    // archive read, for example, they belong to the first record index.
    const bool quantity_free = function == FN_WRITE_COIL || function == FN_DEVICE_ID || function == FN_ARCHIVE_DESCRIBE ||
                               function == FN_ARCHIVE_SEARCH || function == FN_ARCHIVE_READ;
    if (!quantity_free && quantity > MAX_READ_QUANTITY) {
        reply = exception_reply(buf, function, EXC_ILLEGAL_ADDRESS);
    } else if (function == FN_READ_HOLDING || function == FN_READ_INPUT) {
        if (quantity == 0)
            reply = exception_reply(buf, function, EXC_ILLEGAL_VALUE);
        else if (read_held(board.pools, function, address, start, quantity))
            reply = read_reply(board.pools, buf, function, address, start, quantity);
        else
            reply = pass_through(board, len, buf);
    } else if (function == FN_WRITE_REGISTER || function == FN_WRITE_REGISTERS) {
        // A multiple write has a quantity and a byte count before its values; a single write has
        // its value right after the register address.
        const int first_value = function == FN_WRITE_REGISTERS ? 7 : 4;
        if (quantity == 0) {
            reply = exception_reply(buf, function, EXC_ILLEGAL_VALUE);
        } else if (address == 0) {
            // A broadcast goes to the SU even when its registers fall in the own-block range, so
            // the board's own block is not changed by it.
            reply = pass_through(board, len, buf);
        } else if (first_value + 2 * quantity > len - 2) {
            // The values the quantity announces are not in the frame.
            reply = exception_reply(buf, function, EXC_ILLEGAL_VALUE);
        } else {
            const bool local = in_own_block(start);
            // A write of 2 registers starting at OWN_BLOCK_LAST ends one past the block, so it is
            // local but not all local.
            const bool all_local = local && start + static_cast<unsigned>(quantity) - 1 <= OWN_BLOCK_LAST;
            if (local && !all_local) {
                // Runs past the board's block: refused whole, so that the
                // answer agrees with what was done: nothing.
                reply = exception_reply(buf, function, EXC_ILLEGAL_ADDRESS);
            } else if (modbus_write_data_converter(board, start, quantity, first_value, buf.data(), len) > 0) {
                // The pools must be updated before the reply is closed: for a multiple write the
                // CRC lands on bytes 6 and 7, the byte count and the first value's high byte.
                update_holding_regs2(board.pools, quantity, buf.data(), len);
                reply = put_crc(buf, 6);
            } else if (all_local) {
                reply = put_crc(buf, 6);  // applied to the board's own block
            } else {
                // With the queue empty after the attempt, a frame too long for a slot gets an
                // exception; any other gets no reply.
                reply = len > SLOT_BYTES ? exception_reply(buf, function, EXC_ILLEGAL_VALUE) : 0;
            }
        }
    } else if (function == FN_WRITE_COIL) {
        // The reply is the request itself, its CRC included, and is sent only if the queue took
        // the frame.
        if (enqueue(board, len, buf.data()) == 1) reply = len;
    } else if (function == FN_DEVICE_ID) {
        const RegisterPools& pools = board.pools;
        // The first two entries hold the cached reply's length, high byte first: 0 and 20 mean 20
        // bytes, copied from entry 2 on. The cap keeps the copy inside the pool. The bytes go out
        // as stored, with no CRC added here.
        const int cached = std::min(pools.Regs_2b_Pull[0] << 8 | pools.Regs_2b_Pull[1], POOL_SIZE - 2);
        if (cached > 0) {
            memcpy(buf.data(), pools.Regs_2b_Pull.data() + 2, static_cast<size_t>(cached));
            reply = cached;
        } else {
            reply = pass_through(board, len, buf);  // nothing cached yet: the SU answers itself
        }
    } else if (function == FN_ARCHIVE_DESCRIBE) {
        reply = archive_description(board, buf);
    } else if (function == FN_ARCHIVE_SEARCH) {
        reply = archive_search(board, buf);
    } else if (function == FN_ARCHIVE_READ) {
        reply = archive_read(board, buf);
    } else {
        reply = exception_reply(buf, function, EXC_ILLEGAL_FUNCTION);
    }
    return reply;
}
