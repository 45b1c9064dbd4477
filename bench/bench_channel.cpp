// The channel reader's cost per byte held, on a full 1023-byte buffer: frames
// back to back, bytes that never close a frame, and bytes that trickle in one
// small read at a time; side by side with the reader that recomputes the CRC
// from the frame start at every position and rescans after every read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <random>
#include <vector>

#include "../tests/support/channel_reference.h"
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

// 20 identification frames and one block frame: exactly 1023 bytes.
Bytes full_of_frames() {
    Bytes all;
    for (int k = 0; k < 20; ++k) {
        Bytes f{3, 0x15, 44};
        for (int b = 0; b < 44; ++b) f.push_back(static_cast<uint8_t>(k * 31 + b));
        f = sealed(f);
        all.insert(all.end(), f.begin(), f.end());
    }
    Bytes block{3, 0x03, 36};
    for (int b = 0; b < 36; ++b) block.push_back(static_cast<uint8_t>(b));
    block.push_back(0x02);
    block.push_back(0x20);
    block = sealed(block);
    all.insert(all.end(), block.begin(), block.end());
    return all;
}

Bytes full_of_noise() {
    std::mt19937 rng(7);
    Bytes all(1023);
    for (uint8_t& b : all) b = static_cast<uint8_t>(rng());
    return all;
}

std::vector<Bytes> cut(const Bytes& all, size_t piece) {
    std::vector<Bytes> reads;
    for (size_t at = 0; at < all.size(); at += piece)
        reads.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(std::min(all.size(), at + piece)));
    return reads;
}

template <bool Reference>
void run(benchmark::State& state, const Bytes& all, size_t piece) {
    DataRegs[DW_SU_ADDRESS] = 3;
    BoardProcess board;
    const std::vector<Bytes> reads = cut(all, piece);
    // The dump a leftover brings goes nowhere while timing; the report still goes out.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    for (auto _ : state) {
        if constexpr (Reference) {
            benchmark::DoNotOptimize(zt::reference_drain(reads).frames.size());
        } else {
            zt::ScriptedReads src{&reads, 0, true};
            benchmark::DoNotOptimize(channel_drain(board, zt::ScriptedReads::read, &src, discard));
        }
    }
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    // Time per iteration / 1023 is the cost per byte held.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}

void BM_Frames_OneRead(benchmark::State& s) { run<false>(s, full_of_frames(), 1023); }
void BM_Frames_OneRead_Reference(benchmark::State& s) { run<true>(s, full_of_frames(), 1023); }
void BM_Noise_OneRead(benchmark::State& s) { run<false>(s, full_of_noise(), 1023); }
void BM_Noise_OneRead_Reference(benchmark::State& s) { run<true>(s, full_of_noise(), 1023); }
void BM_Noise_64ByteReads(benchmark::State& s) { run<false>(s, full_of_noise(), 64); }
void BM_Noise_64ByteReads_Reference(benchmark::State& s) { run<true>(s, full_of_noise(), 64); }

}  // namespace

BENCHMARK(BM_Frames_OneRead);
BENCHMARK(BM_Frames_OneRead_Reference);
BENCHMARK(BM_Noise_OneRead);
BENCHMARK(BM_Noise_OneRead_Reference);
BENCHMARK(BM_Noise_64ByteReads);
BENCHMARK(BM_Noise_64ByteReads_Reference)->Unit(benchmark::kMillisecond);
