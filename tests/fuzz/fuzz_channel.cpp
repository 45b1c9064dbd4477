// Arbitrary byte streams, cut into arbitrary reads, through the channel
// reader: every frame it hands on is one sealed frame of a length the poller
// writes, safe for the register-map update; and a stream that is whole
// records, read as a pipe hands it out, gives exactly its frames.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "channel_records.h"
#include "base/channel_record.h"
#include "base/register_map.h"
#include "jobs/board/board_process.h"
#include "jobs/board/channel_reader.h"
#include "rtu/crc16.h"

namespace {

std::vector<std::vector<uint8_t>> g_frames;
void record(BoardProcess&, int len, const uint8_t* f) {
    if (!channel_frame_len_fits(len) || CRC16(f, len) != 0) __builtin_trap();
    g_frames.emplace_back(f, f + len);
}

// Drains pass after pass until the FIFO is empty.
void drain_all(BoardProcess& board, const std::vector<std::vector<uint8_t>>& reads) {
    zt::ScriptedReads src{&reads, 0, false};
    for (int pass = 0; pass < 64; ++pass) {
        const DrainEnd end = channel_drain(board, zt::ScriptedReads::read, &src, record);
        if (end == DrainEnd::Empty || end == DrainEnd::ReadError) return;
    }
    __builtin_trap();  // every pass reads at least once: the reads run out long before
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = freopen("/dev/null", "w", stdout) != nullptr;  // dumps and LED messages
    (void)quiet;
    if (size < 2) return 0;
    DataRegs[DW_SU_TYPE] = data[0] % 6;
    DataRegs[DW_PROTOCOL] = (data[0] >> 4) % 5;
    const std::vector<uint8_t> stream(data + 1, data + size);

    // Each read: a size byte (times 5), then the bytes.
    std::vector<std::vector<uint8_t>> reads;
    for (size_t pos = 0; pos < stream.size() && reads.size() < 24;) {
        const size_t want = static_cast<size_t>(stream[pos++]) * 5;
        const size_t n = std::min({want, stream.size() - pos, static_cast<size_t>(CHANNEL_READ_SIZE)});
        reads.emplace_back(stream.begin() + static_cast<long>(pos), stream.begin() + static_cast<long>(pos + n));
        pos += n;
    }
    BoardProcess board;
    g_frames.clear();
    drain_all(board, reads);
    // Each frame on its own heap block of exactly its size: no update may read past it.
    for (const auto& f : g_frames) {
        const std::vector<uint8_t> exact(f);
        reg_maps_update(board, static_cast<int>(exact.size()), exact.data());
    }

    // The whole input as the pipe would hold it, when it is whole records.
    if (const auto frames = zt::channel_frames(stream)) {
        BoardProcess fresh;
        g_frames.clear();
        drain_all(fresh, zt::pipe_reads(stream));
        if (g_frames != *frames) __builtin_trap();
    }
    return 0;
}
