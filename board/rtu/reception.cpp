#include "rtu/reception.h"

#include <algorithm>

ReplyResult collect_reply(FrameBuf buf, ReadFn read_some, void* ctx) {
    std::fill(buf.begin(), buf.end(), 0);
    int received = 0;
    uint16_t check = 0xFFFF;
    bool failed = false;
    for (;;) {
        const ssize_t n = read_some(ctx, buf.data() + received, buf.size() - static_cast<size_t>(received));
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        received += static_cast<int>(n);
        if (received > MAX_REPLY) {
            received = 0;
            check = 0xFFFF;
            break;
        }
        check = CRC16(buf.data(), received);
        if (check == 0) break;
    }
    return {(check == 0 && !failed) ? received : 0, received};
}

namespace {

constexpr int MIN_FRAME = 4;  // address, function, CRC

// The length of a request of this function, from its first `have` bytes; 0
// when the function has no fixed form here (such a frame ends where a read
// ends, and nothing may follow it).
int request_length(const uint8_t* f, int have) {
    if (have < 2) return 0;
    switch (f[1]) {
        case FN_READ_COILS:
        case FN_READ_DISCRETE_INPUTS:
        case FN_READ_HOLDING:
        case FN_READ_INPUT:
        case FN_WRITE_COIL:
        case FN_WRITE_REGISTER: return 8;
        case FN_WRITE_COILS:
        case FN_WRITE_REGISTERS: return have >= 7 ? 9 + f[6] : 0;
        case FN_DEVICE_ID: return have >= 3 && f[2] == MEI_DEVICE_ID ? 7 : 0;
        case FN_ARCHIVE_DESCRIBE: return 5;
        case FN_ARCHIVE_SEARCH: return 11;
        case FN_ARCHIVE_READ: return 12;
        default: return 0;
    }
}

// Keeps the frame of `len` bytes at `skip` alone at the buffer's start.
int take_frame(FrameBuf buf, int skip, int len, int received) {
    std::copy(buf.begin() + skip, buf.begin() + skip + len, buf.begin());
    std::fill(buf.begin() + len, buf.begin() + received, 0);
    return len;
}

// The frame among the bytes received when they are not one frame as they
// stand: after up to MAX_NOISE bytes of noise, and, for the functions whose
// requests have a fixed form, with bytes after its end (noise, or the start
// of a request the master sent too soon). Its length, or 0.
int frame_within(FrameBuf buf, int received) {
    for (int skip = 0; skip <= MAX_NOISE && received - skip >= MIN_FRAME; ++skip) {
        const int len = request_length(buf.data() + skip, received - skip);
        if (len >= MIN_FRAME && skip + len <= received && CRC16(buf.data() + skip, len) == 0)
            return take_frame(buf, skip, len, received);
        if (skip > 0 && CRC16(buf.data() + skip, received - skip) == 0)
            return take_frame(buf, skip, received - skip, received);
    }
    return 0;
}

}  // namespace

int scada_collect(FrameBuf buf, ReadFn read_some, void* ctx, void (*pause)()) {
    std::fill(buf.begin(), buf.end(), 0);
    int received = 0;
    // A first read of 1 to 3 bytes is not judged on its own: it may be line
    // noise, or the start of a request from a UART that hands bytes up one
    // at a time. Both are read on; the frame may start at the first byte or
    // after a few bytes of noise (which a busy loop may also find in one read
    // with the request), and noise alone ends, as any incomplete frame does,
    // with the line's silence.
    for (;;) {
        const ssize_t n = read_some(ctx, buf.data() + received, 1024);
        if (n < 0) return 0;
        if (n == 0) break;  // 0.2 s of silence
        received += static_cast<int>(n);
        if (received > MAX_REPLY) return 0;
        // Fewer bytes than the shortest request are noise even when their
        // CRC happens to close.
        if (received >= MIN_FRAME && CRC16(buf.data(), received) == 0) return received;
        const int framed = frame_within(buf, received);
        if (framed > 0) return framed;
        if (pause != nullptr) pause();
    }
    return 0;
}
