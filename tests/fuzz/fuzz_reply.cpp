// Arbitrary byte streams, cut into arbitrary reads, through reply reception.
#include <cstddef>
#include <cstdint>

#include "feed.h"
#include "rtu/crc16.h"
#include "rtu/reception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ReplyBuf buf;
    Feed feed{data, size, 0};
    const ReplyResult r = collect_reply(buf, feed_read, &feed);
    if (r.length < 0 || r.length > MAX_REPLY) __builtin_trap();
    if (r.length > 0 && CRC16(buf.data(), r.length) != 0) __builtin_trap();
    return 0;
}
