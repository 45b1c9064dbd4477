// The channel reader's cost per byte: a full read of records back to back,
// the backlog a stalled board process finds (records cut by full reads), and
// a read of bytes that are no record, which is dropped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <vector>

#include "channel_records.h"
#include "base/register_map.h"
#include "jobs/board/board_process.h"
#include "jobs/board/channel_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

void discard(BoardProcess&, int, const uint8_t*) {}

Bytes sealed(Bytes f) {
    const uint16_t crc = CRC16(f.data(), static_cast<int32_t>(f.size()));
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

// Identification frames and holding blocks, as a poll sends them.
std::vector<Bytes> poll_frames(int polls) {
    std::vector<Bytes> frames;
    for (int k = 0; k < polls; ++k) {
        Bytes ident{3, 0x15, 44};
        for (int b = 0; b < 44; ++b) ident.push_back(static_cast<uint8_t>(k * 31 + b));
        frames.push_back(sealed(ident));
        Bytes block{3, 0x03, 90};
        for (int b = 0; b < 90; ++b) block.push_back(static_cast<uint8_t>(b + k));
        block.push_back(0x02);
        block.push_back(0x20);
        frames.push_back(sealed(block));
    }
    return frames;
}

Bytes noise() {
    std::mt19937 rng(7);
    Bytes all(CHANNEL_READ_SIZE - 1);
    for (uint8_t& b : all) b = static_cast<uint8_t>(rng());
    return all;
}

void run(benchmark::State& state, const std::vector<Bytes>& reads) {
    BoardProcess board;
    size_t bytes = 0;
    for (const Bytes& r : reads) bytes += r.size();
    // The dump a drop brings goes nowhere while timing; the report still goes out.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    for (auto _ : state) {
        zt::ScriptedReads src{&reads, 0, false};
        while (channel_drain(board, zt::ScriptedReads::read, &src, discard) != DrainEnd::Empty) {
        }
    }
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Records_OneRead(benchmark::State& s) { run(s, zt::pipe_reads(zt::channel_stream(poll_frames(6)))); }
void BM_Records_Backlog(benchmark::State& s) { run(s, zt::pipe_reads(zt::channel_stream(poll_frames(60)))); }
void BM_Noise_OneRead(benchmark::State& s) { run(s, {noise()}); }

}  // namespace

BENCHMARK(BM_Records_OneRead);
BENCHMARK(BM_Records_Backlog);
BENCHMARK(BM_Noise_OneRead);
