// Which replies on the device line answer the request that was sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pty.h"
#include "rtu/reply_match.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The count byte and the payload length are separate arguments so that a case can make them
// disagree. block_reply(7, 4, 100, 60) announces 100 bytes but carries 60, and with_crc still
// gives it a matching checksum, so the mismatch is what the verdict rests on.
Bytes block_reply(uint8_t addr, uint8_t fn, int count_byte, int data_bytes) {
    Bytes r{addr, fn, static_cast<uint8_t>(count_byte)};
    for (int k = 0; k < data_bytes; ++k) r.push_back(static_cast<uint8_t>(0x40 + k));
    return zt::with_crc(r);
}

// Two nested lengths have to agree. The inner one covers the reference byte and the data, the
// outer one also covers the inner length byte: 26 registers give 53 and 54. A sub_len_delta of 2
// makes the inner one 55, more than the outer one holds.
Bytes record_reply(uint8_t addr, int registers, int sub_len_delta = 0, uint8_t reference = 6) {
    Bytes r{addr, 0x14, static_cast<uint8_t>(2 * registers + 2), static_cast<uint8_t>(2 * registers + 1 + sub_len_delta),
            reference};
    for (int k = 0; k < 2 * registers; ++k) r.push_back(static_cast<uint8_t>(k));
    return zt::with_crc(r);
}

TEST(ReplyMatch, OnlyTheAnswerToTheRequestSentIsTaken) {
    // The quantity in a request fixes the size of its reply. Here 50 registers from 0x0100 need a
    // count byte of 100, while the 47 registers of the next request need 94, so the same 100-byte
    // block answers one and not the other.
    const Bytes input_256_50 = zt::with_crc({7, 0x04, 0x01, 0x00, 0x00, 50});
    const Bytes input_306_47 = zt::with_crc({7, 0x04, 0x01, 0x32, 0x00, 47});
    const Bytes poll = zt::with_crc({7, 0x15, 0x00, 0x00, 0x00, 21});
    const Bytes write_reg2 = zt::with_crc({7, 0x16, 0x00, 0x02, 0x00, 101});
    // The record read asks for 26 registers, which is an upper limit for the reply: 10 registers
    // are taken as an answer, 27 are not.
    const Bytes records_26 = zt::with_crc({7, 0x14, 0x07, 0x06, 0x01, 0x00, 0x01, 0x04, 0x00, 26});
    const Bytes device_id = zt::with_crc({7, 0x2B, 0x0E, 0x01, 0x00});
    // Two registers are written with four data bytes, but the reply repeats just the start 0x0220
    // and the quantity, so it is matched on those fields and not as an echo of the whole frame.
    const Bytes write16 = zt::with_crc({7, 0x10, 0x02, 0x20, 0x00, 0x02, 0x04, 0, 1, 0, 2});
    struct Case {
        std::string name;
        Bytes request, reply;
        ReplyFit want;
    };
    // Foreign means the address or function belongs to some other request, or the frame is as
    // short as three bytes. Misfit means both match but the form does not. An exception carries
    // the request's function with the top bit set, 0x84 for 0x04, and nothing but one code before
    // the checksum.
    const std::vector<Case> cases = {
        {"block of the size asked", input_256_50, block_reply(7, 4, 100, 100), ReplyFit::Answer},
        {"the other block's reply", input_306_47, block_reply(7, 4, 100, 100), ReplyFit::Misfit},
        {"another address", input_256_50, block_reply(8, 4, 100, 100), ReplyFit::Foreign},
        {"another function", input_256_50, block_reply(7, 3, 100, 100), ReplyFit::Foreign},
        {"count byte of the size asked, frame shorter", input_256_50, block_reply(7, 4, 100, 60), ReplyFit::Misfit},
        {"count byte short of the size asked", input_256_50, block_reply(7, 4, 60, 60), ReplyFit::Misfit},
        {"exception to the block", input_256_50, zt::with_crc({7, 0x84, 4}), ReplyFit::Exception},
        {"exception from another address", input_256_50, zt::with_crc({8, 0x84, 4}), ReplyFit::Foreign},
        {"exception to another function", input_256_50, zt::with_crc({7, 0x83, 4}), ReplyFit::Foreign},
        {"exception with bytes behind its code", input_256_50, zt::with_crc({7, 0x84, 4, 0}), ReplyFit::Misfit},
        {"identification block", poll, block_reply(7, 0x15, 42, 42), ReplyFit::Answer},
        {"identification block with count 200", poll, block_reply(7, 0x15, 200, 42), ReplyFit::Misfit},
        {"exception 4 to the poll", poll, zt::with_crc({7, 0x95, 4}), ReplyFit::Exception},
        {"a block of 21 registers to the poll", poll, block_reply(7, 4, 42, 42), ReplyFit::Foreign},
        {"word write echoed", write_reg2, write_reg2, ReplyFit::Answer},
        {"echo of a write to another word", write_reg2, zt::with_crc({7, 0x16, 0x00, 0x03, 0x00, 101}),
         ReplyFit::Misfit},
        {"echo of another value", write_reg2, zt::with_crc({7, 0x16, 0x00, 0x02, 0x00, 102}), ReplyFit::Misfit},
        {"multiple write: start and quantity", write16, zt::with_crc({7, 0x10, 0x02, 0x20, 0x00, 0x02}),
         ReplyFit::Answer},
        {"multiple write: another start", write16, zt::with_crc({7, 0x10, 0x02, 0x21, 0x00, 0x02}), ReplyFit::Misfit},
        {"record of the length asked", records_26, record_reply(7, 26), ReplyFit::Answer},
        {"record shorter than asked", records_26, record_reply(7, 10), ReplyFit::Answer},
        {"record longer than asked", records_26, record_reply(7, 27), ReplyFit::Misfit},
        {"record whose sub-length disagrees", records_26, record_reply(7, 26, 2), ReplyFit::Misfit},
        {"record of another reference type", records_26, record_reply(7, 26, 0, 5), ReplyFit::Misfit},
        {"exception 2 to the record read", records_26, zt::with_crc({7, 0x94, 2}), ReplyFit::Exception},
        {"device identification", device_id, zt::with_crc({7, 0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 'X'}),
         ReplyFit::Answer},
        {"device identification of another code", device_id,
         zt::with_crc({7, 0x2B, 0x0E, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 'X'}), ReplyFit::Misfit},
        {"three bytes", input_256_50, Bytes{7, 0x04, 0}, ReplyFit::Foreign},
        {"another address's block of the size asked", poll, block_reply(8, 0x15, 42, 42), ReplyFit::Foreign},
        {"exception to the poll from another address", poll, zt::with_crc({8, 0x95, 4}), ReplyFit::Foreign},
    };
    // EXPECT lets the remaining cases run after a failure, and the case name in the message tells
    // which row failed.
    for (const Case& c : cases) EXPECT_EQ(reply_fit(c.request, c.reply), c.want) << c.name;
}

}  // namespace
