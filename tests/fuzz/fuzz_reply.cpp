// Arbitrary byte streams, cut into arbitrary reads, through reply reception.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rs485.h"

namespace {

struct Feed {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

// Each read takes its size from the stream itself, so the fuzzer controls where
// reads end; a size byte of 0 plays a silent line.
ssize_t feed_read(void* ctx, uint8_t* dst, size_t room) {
    auto* f = static_cast<Feed*>(ctx);
    if (f->pos >= f->size) return 0;
    size_t want = static_cast<size_t>(f->data[f->pos++]) * 5;
    if (want == 0) return 0;
    if (want == 255 * 5) return -1;
    want = std::min({want, room, static_cast<size_t>(f->size - f->pos)});
    if (want == 0) return 0;
    memcpy(dst, f->data + f->pos, want);
    f->pos += want;
    return static_cast<ssize_t>(want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ReplyBuf buf;
    Feed feed{data, size, 0};
    const ReplyResult r = collect_reply(buf, feed_read, &feed);
    if (r.length < 0 || r.length > MAX_REPLY) __builtin_trap();
    if (r.length > 0 && CRC16(buf.data(), r.length) != 0) __builtin_trap();
    return 0;
}
