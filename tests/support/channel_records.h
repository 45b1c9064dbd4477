// The channel FIFO as the poller fills it and the kernel hands it out: each
// frame a record of its own (its length in two bytes, then the frame), and
// reads of the board's size that come back short only where the pipe holds no
// more, which is always at the end of a record.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "base/channel_record.h"
#include "jobs/board/channel_reader.h"
#include "sim_frame.h"

namespace zt {

using ChannelBytes = std::vector<uint8_t>;

inline ChannelBytes channel_record(const ChannelBytes& frame) {
    ChannelBytes r{static_cast<uint8_t>(frame.size() >> 8), static_cast<uint8_t>(frame.size() & 0xFF)};
    r.insert(r.end(), frame.begin(), frame.end());
    return r;
}

inline ChannelBytes channel_stream(const std::vector<ChannelBytes>& frames) {
    ChannelBytes s;
    for (const ChannelBytes& f : frames) {
        const ChannelBytes r = channel_record(f);
        s.insert(s.end(), r.begin(), r.end());
    }
    return s;
}

// The frames of a stream that is whole records of sealed frames; nothing
// when it is not.
inline std::optional<std::vector<ChannelBytes>> channel_frames(const ChannelBytes& stream) {
    std::vector<ChannelBytes> frames;
    for (size_t at = 0; at < stream.size();) {
        if (stream.size() - at < CHANNEL_LEN_BYTES) return std::nullopt;
        const size_t len = static_cast<size_t>(stream[at] << 8 | stream[at + 1]);
        at += CHANNEL_LEN_BYTES;
        if (len < CHANNEL_MIN_FRAME || stream.size() - at < len || zsim::crc16(stream.data() + at, len) != 0)
            return std::nullopt;
        frames.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + len));
        at += len;
    }
    return frames;
}

// The reads a pipe holding `stream` answers the board's reads with: full ones,
// then the rest.
inline std::vector<ChannelBytes> pipe_reads(const ChannelBytes& stream) {
    std::vector<ChannelBytes> reads;
    for (size_t at = 0; at < stream.size(); at += CHANNEL_READ_SIZE)
        reads.emplace_back(stream.begin() + static_cast<long>(at),
                           stream.begin() + static_cast<long>(std::min(stream.size(), at + CHANNEL_READ_SIZE)));
    return reads;
}

// Hands out the scripted pieces, one per read; after the last one the FIFO
// is empty (or reports an error when `error_at_end`).
struct ScriptedReads {
    const std::vector<ChannelBytes>* reads = nullptr;
    size_t next = 0;
    bool error_at_end = true;

    static ssize_t read(void* ctx, uint8_t* dst, size_t max) {
        auto* self = static_cast<ScriptedReads*>(ctx);
        if (self->next == self->reads->size() || (*self->reads)[self->next].empty())
            return self->error_at_end ? -1 : 0;
        const auto& piece = (*self->reads)[self->next++];
        const size_t n = std::min(max, piece.size());
        memcpy(dst, piece.data(), n);
        return static_cast<ssize_t>(n);
    }
};

}  // namespace zt
