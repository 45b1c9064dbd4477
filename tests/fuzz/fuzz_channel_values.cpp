// Arbitrary register values through the poller's frame writer, a real pipe
// and the board's reader: whatever the values spell, the board applies
// exactly the frames the poller wrote, in order, and its map then holds
// exactly the values sent, nowhere else.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/register_map.h"
#include "jobs/board/board_process.h"
#include "jobs/board/channel_reader.h"
#include "jobs/poller/channel_writer.h"
#include "jobs/poller/poller_process.h"
#include "rtu/frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> g_applied;
void apply(BoardProcess& board, int len, const uint8_t* f) {
    g_applied.emplace_back(f, f + len);
    reg_maps_update(board, len, f);
}

ssize_t read_pipe(void* fd, uint8_t* dst, size_t max) { return read(*static_cast<int*>(fd), dst, max); }

// A block frame as the poller forwards it: the SU's reply with its CRC
// replaced by the first register, sealed again.
Bytes block_frame(uint8_t fn, uint16_t first, const uint8_t* values, int regs) {
    Bytes f{5, fn, static_cast<uint8_t>(2 * regs)};
    f.insert(f.end(), values, values + 2 * regs);
    f.push_back(rtu::hi(first));
    f.push_back(rtu::lo(first));
    f.resize(f.size() + 2);
    rtu::append_crc(f.data(), static_cast<int>(f.size()) - 2);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    static int ends[2] = {-1, -1};
    if (ends[0] < 0 && pipe2(ends, O_NONBLOCK) != 0) __builtin_trap();
    init_regs();
    DataRegs[DW_SU_TYPE] = 2;
    DataRegs[DW_PROTOCOL] = 0;  // window A: inputs from 256, holdings from 544
    DataRegs[DW_SU_ADDRESS] = 5;
    DataRegs[DW_CONNECTION] = 1;
    BoardProcess board;
    clear_pools(board.pools);
    ::Poller poller;
    poller.to_server_fifo = ends[1];

    // The input is the values of a run of blocks: each takes a length byte,
    // then that many registers (or what is left), alternately holding
    // registers from 544 and input registers from 256.
    std::vector<Bytes> sent;
    std::vector<uint16_t> holding(45, 0), input(30, 0);
    for (size_t pos = 0; pos < size && sent.size() < 40;) {
        const bool is_holding = sent.size() % 2 == 0;
        const int room = is_holding ? 45 : 30;
        int regs = 1 + data[pos++] % room;
        regs = std::min<int>(regs, static_cast<int>((size - pos) / 2));
        if (regs == 0) break;
        const Bytes f = block_frame(is_holding ? FN_READ_HOLDING : FN_READ_INPUT, is_holding ? 544 : 256, data + pos, regs);
        pos += 2 * static_cast<size_t>(regs);
        if (!write_channel_frame(poller, f.data(), static_cast<int>(f.size()))) __builtin_trap();
        sent.push_back(f);
        auto& pool = is_holding ? holding : input;
        for (int k = 0; k < regs; ++k) pool[static_cast<size_t>(k)] = rtu::get_be16(f.data() + 3 + 2 * k);
    }
    g_applied.clear();
    for (DrainEnd e = DrainEnd::Done; e == DrainEnd::Done || e == DrainEnd::Dropped;) {
        e = channel_drain(board, read_pipe, &ends[0], apply);
    }
    if (g_applied != sent) __builtin_trap();
    if (DataRegs[DW_CONNECTION] != 1) __builtin_trap();
    for (size_t k = 0; k < holding.size(); ++k)
        if (board.pools.Holding_Regs_Pull[k] != holding[k]) __builtin_trap();
    for (size_t k = 0; k < input.size(); ++k)
        if (board.pools.Input_Regs_Pull[k] != input[k]) __builtin_trap();
    // Nothing beyond the blocks' own registers.
    for (size_t k = holding.size(); k < board.pools.Holding_Regs_Pull.size(); ++k)
        if (board.pools.Holding_Regs_Pull[k] != 0) __builtin_trap();
    for (size_t k = input.size(); k < board.pools.Input_Regs_Pull.size(); ++k)
        if (board.pools.Input_Regs_Pull[k] != 0) __builtin_trap();
    return 0;
}
