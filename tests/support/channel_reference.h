// The channel reader written the slow, obvious way: the CRC recomputed from
// the frame start at every position and every scan started again from the
// front after each read. The board's reader must find the same frames.
// Its boundary rule: residue 0, and then the end of the data, two zero bytes of
// filler, a status frame of any address, or the SU address, 0 or the ended
// frame's address followed by a listed function; a zero byte followed by the
// end or by such a start belongs to the frame.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/register_map.h"
#include "base/serial_line.h"
#include "jobs/board/channel_reader.h"
#include "rtu/crc16.h"
#include "rtu/reception.h"

namespace zt {

struct ReferenceDrain {
    std::vector<std::vector<uint8_t>> frames;
    int dumps = 0;
    DrainEnd end = DrainEnd::Empty;
};

// `reads` are the pieces the FIFO hands out, one per read; after the last one
// the FIFO is empty (or reports an error when `error_at_end`).
inline ReferenceDrain reference_drain(const std::vector<std::vector<uint8_t>>& reads, bool error_at_end = true) {
    ReferenceDrain r;
    std::vector<uint8_t> buf;
    size_t next_read = 0;
    for (;;) {
        if (next_read == reads.size() || reads[next_read].empty()) {
            r.end = error_at_end ? DrainEnd::ReadError : DrainEnd::Empty;
            return r;
        }
        const auto& piece = reads[next_read++];
        buf.insert(buf.end(), piece.begin(), piece.end());
        const int total = static_cast<int>(buf.size());
        if (total < 2) continue;
        int start = 0;
        bool found = false, done = false;
        for (int i = 2; i <= total; ++i) {
            if (i - start < 2) continue;
            if (CRC16(buf.data() + start, i - start) != 0) continue;
            auto at = [&](int k) { return static_cast<int>(buf[static_cast<size_t>(k)]); };
            auto frame_start = [&](int k) {
                if (total - k >= 5 && at(k + 1) == 3 && at(k + 2) == 0xFF && at(k + 4) == 0xFF &&
                    (at(k + 3) == 9 || at(k + 3) == 0x34))
                    return true;  // a status frame, whatever its address
                const bool address = at(k) == DataRegs[DW_SU_ADDRESS] || at(k) == 0 || at(k) == at(start);
                return address && k + 1 < total && channel_function_listed(static_cast<uint8_t>(at(k + 1)));
            };
            if (i < total) {
                // A zero followed by the end or a frame start is the CRC's high byte.
                if (at(i) == 0 && (i + 1 == total || frame_start(i + 1))) continue;
                const bool filler = total - i >= 2 && at(i) == 0 && at(i + 1) == 0;
                if (!filler && !frame_start(i)) continue;
            }
            r.frames.emplace_back(buf.begin() + start, buf.begin() + i);
            found = true;
            start = i;
            if (i == total) done = true;
            const int left = total - start;
            if ((left == 1 && buf[static_cast<size_t>(start)] == 0) ||
                (left >= 2 && buf[static_cast<size_t>(start)] == 0 && buf[static_cast<size_t>(start + 1)] == 0)) {
                done = true;
                break;
            }
        }
        if (found) {
            if (done) {
                r.end = DrainEnd::Done;
                return r;
            }
            if (piece.size() < static_cast<size_t>(CHANNEL_READ_SIZE)) ++r.dumps;
        }
        buf.erase(buf.begin(), buf.begin() + start);
        // Only a rest longer than any frame is garbage.
        if (static_cast<int>(buf.size()) > CHANNEL_MAX_HELD) {
            r.end = DrainEnd::Overflow;
            return r;
        }
    }
}

// A channel FIFO that hands out the given pieces, one per read, then reports
// that it is empty (read error, as a non-blocking pipe does) or at its end.
struct ScriptedReads {
    const std::vector<std::vector<uint8_t>>* reads = nullptr;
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
