#include "rtu/reply_match.h"

#include "rtu/frame.h"

namespace {

constexpr size_t CRC_LEN = 2;
constexpr size_t EXCEPTION_LEN = 5;  // address, function | 0x80, code, CRC

uint16_t be16(std::span<const uint8_t> f, size_t at) { return rtu::get_be16(f.data() + at); }

// A read reply: its count byte is the one the quantity asked for, and the
// frame is exactly that long. Two blocks of one size are not told apart here.
bool counted(std::span<const uint8_t> reply, unsigned expected_bytes) {
    return reply.size() >= 3 && reply[2] == expected_bytes && reply.size() == 3 + expected_bytes + CRC_LEN;
}

bool fits(std::span<const uint8_t> q, std::span<const uint8_t> r) {
    switch (q[1]) {
        case FN_READ_HOLDING:
        case FN_READ_INPUT:
        case FN_IDENT_BLOCK:
            return q.size() == 8 && be16(q, 4) <= 125 && counted(r, 2 * be16(q, 4));
        case FN_WRITE_COIL:
        case FN_WRITE_REGISTER:
        case FN_WRITE_REGISTERS:
        case FN_WRITE_WORD:
            // The reply repeats the register (and the value or the quantity)
            // written: a late reply to another write names another register.
            return q.size() >= 8 && r.size() == 8 && be16(r, 2) == be16(q, 2) && be16(r, 4) == be16(q, 4);
        case FN_FILE_RECORD: {
            // address, 0x14, data length, sub-response length, reference
            // type, data: whole registers, never more than were asked for.
            // A data length past 255 shows only its low byte; the frame's own
            // length then exceeds it by whole multiples of 256.
            if (q.size() != 12 || r.size() < 5 + CRC_LEN) return false;
            const unsigned data = r[2], asked = be16(q, 8);
            return data >= 4 && data % 2 == 0 && data - 2 <= 2 * asked && r[3] == data - 1 && r[4] == q[3] &&
                   r.size() >= 3 + data + CRC_LEN && (r.size() - 3 - data - CRC_LEN) % 256 == 0;
        }
        case FN_DEVICE_ID:
            // MEI type and the identification code asked for, and room for
            // the header behind them.
            return q.size() == 7 && r.size() >= 8 + CRC_LEN && r[2] == q[2] && r[3] == q[3];
        default:
            return true;  // a function without a known reply form: address and function decide
    }
}

}  // namespace

ReplyFit reply_fit(std::span<const uint8_t> request, std::span<const uint8_t> reply) {
    if (request.size() < 4 || reply.size() < 4 || reply[0] != request[0]) return ReplyFit::Foreign;
    if (reply[1] == (request[1] | EXCEPTION_FLAG))
        return reply.size() == EXCEPTION_LEN ? ReplyFit::Exception : ReplyFit::Misfit;
    if (reply[1] != request[1]) return ReplyFit::Foreign;
    return fits(request, reply) ? ReplyFit::Answer : ReplyFit::Misfit;
}
