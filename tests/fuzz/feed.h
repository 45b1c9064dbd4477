// A fuzzer's input played as a line: each read takes its size from the stream
// itself (a size byte times 5), so the fuzzer controls where reads end; a size
// byte of 0 plays 0.2 s of silence and 255 a failed read.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct Feed {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

inline ssize_t feed_read(void* ctx, uint8_t* dst, size_t room) {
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
