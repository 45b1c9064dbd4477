// An SU whose replies are a fuzzer's input: a size byte (times 4; 0: no
// answer), then that many bytes, sealed with a valid CRC as the line would
// deliver them. Their content is arbitrary.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtu/crc16.h"
#include "rtu/frame.h"

struct ScriptInput {
    const uint8_t* data = nullptr;
    size_t size = 0, pos = 0;
};

// The next reply from the input: its length with the CRC, 0 for none.
inline int scripted_reply(ScriptInput& in, std::span<uint8_t, REPLY_BUF_SIZE> reply) {
    std::fill(reply.begin(), reply.end(), 0);
    if (in.pos >= in.size) return 0;
    size_t n = static_cast<size_t>(in.data[in.pos++]) * 4;
    n = std::min({n, in.size - in.pos, static_cast<size_t>(MAX_REPLY - 2)});
    if (n == 0) return 0;
    std::copy_n(in.data + in.pos, n, reply.begin());
    in.pos += n;
    const uint16_t crc = CRC16(reply.data(), static_cast<int32_t>(n));
    reply[n] = static_cast<uint8_t>(crc & 0xFF);
    reply[n + 1] = static_cast<uint8_t>(crc >> 8);
    return static_cast<int>(n + 2);
}
