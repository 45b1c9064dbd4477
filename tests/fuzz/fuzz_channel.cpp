// Arbitrary byte streams, cut into arbitrary reads, through the channel
// reader: it must find exactly the frames the slow reference reader finds, and
// every frame it hands on must be safe for the register-map update.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "../support/channel_reference.h"
#include "base/register_map.h"
#include "jobs/board/board_process.h"
#include "jobs/board/channel_reader.h"

namespace {

std::vector<std::vector<uint8_t>> g_frames;
void record(BoardProcess&, int len, const uint8_t* f) { g_frames.emplace_back(f, f + len); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = freopen("/dev/null", "w", stdout) != nullptr;  // dumps and LED messages
    (void)quiet;
    if (size < 3) return 0;
    DataRegs[DW_SU_ADDRESS] = data[0];
    DataRegs[DW_SU_TYPE] = data[1] % 6;
    DataRegs[DW_PROTOCOL] = (data[1] >> 4) % 5;
    const bool error_at_end = (data[2] & 1) != 0;

    // Each read: a size byte (times 5; 0 ends the call as an empty FIFO does), then the bytes.
    std::vector<std::vector<uint8_t>> reads;
    for (size_t pos = 3; pos < size && reads.size() < 24;) {
        const size_t want = static_cast<size_t>(data[pos++]) * 5;
        const size_t n = std::min({want, size - pos, static_cast<size_t>(CHANNEL_READ_SIZE)});
        reads.emplace_back(data + pos, data + pos + n);
        pos += n;
    }

    const zt::ReferenceDrain want = zt::reference_drain(reads, error_at_end);
    g_frames.clear();
    zt::ScriptedReads src{&reads, 0, error_at_end};
    BoardProcess board;
    const DrainEnd end = channel_drain(board, zt::ScriptedReads::read, &src, record);
    if (end != want.end || g_frames != want.frames) __builtin_trap();

    // Each frame on its own heap block of exactly its size: no update may read past it.
    for (const auto& f : g_frames) {
        const std::vector<uint8_t> exact(f);
        reg_maps_update(board, static_cast<int>(exact.size()), exact.data());
    }
    return 0;
}
