// The archive writer's CPU cost per fetched record: 100 records of 26
// registers turned into text, then the same with their append to zrn_arch,
// then a whole writer run (120 settings registers, 100 records) against an SU
// that answers at once, so that what is measured is the board's own work.
// Files go to a scratch directory on tmpfs where there is one.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/archive_files.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "jobs/poller/archive_writer.h"
#include "jobs/poller/device_transaction.h"
#include "rtu/crc16.h"

namespace {

constexpr int R = 26;
constexpr int RECORDS = 100;

struct Scratch {
    Scratch() {
        std::string pattern = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/zrn-bench-writer.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) abort();
        dir = pattern;
        home = dir + "/";
        mkdir((home + "ARCHIVES").c_str(), 0777);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        home.clear();
    }
    std::string dir;
};

std::vector<uint8_t> raw_records() {
    std::vector<uint8_t> raw(2 * R * RECORDS);
    for (size_t k = 0; k < raw.size(); ++k) raw[k] = static_cast<uint8_t>(k * 37 + 11);
    return raw;
}

// Keeps zrn_arch well below the rotation size between measured iterations.
void start_empty(benchmark::State& state) {
    state.PauseTiming();
    unlink(archive_path("zrn_arch").c_str());
    state.ResumeTiming();
}

void BM_RecordsToText(benchmark::State& state) {
    const std::vector<uint8_t> raw = raw_records();
    std::vector<char> text(4 * R * RECORDS + 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(usbTRANSFORM(raw.data(), text.data(), R * RECORDS));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_RecordsToText);

void BM_RecordsToTextAndAppend(benchmark::State& state) {
    const Scratch scratch;
    std::vector<uint8_t> raw = raw_records();
    Poller poller;
    int64_t n = 0;
    for (auto _ : state) {
        if (++n % 400 == 0) start_empty(state);
        // Each run's records are new ones (their first time stamp differs):
        // records already held would not be stored again.
        raw[2] = static_cast<uint8_t>(n >> 8);
        raw[3] = static_cast<uint8_t>(n);
        benchmark::DoNotOptimize(store_records(poller, raw.data(), RECORDS, R));
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_RecordsToTextAndAppend);

// An SU that answers every archive read at once: settings and records of a
// fixed pattern, 100 new records behind address 5200, acknowledgements echoed.
int instant_su(const uint8_t* request, int len, std::span<uint8_t, REPLY_BUF_SIZE> reply) {
    if (request[1] == 0x16) {
        std::copy_n(request, len, reply.begin());
        return len;
    }
    const uint32_t start = static_cast<uint32_t>(request[5] << 16 | request[6] << 8 | request[7]);
    int count = request[8] << 8 | request[9];
    int n = 5;
    auto put = [&](uint16_t w) {
        reply[static_cast<size_t>(n++)] = static_cast<uint8_t>(w >> 8);
        reply[static_cast<size_t>(n++)] = static_cast<uint8_t>(w);
    };
    if (start == 0xFFFB) {
        put(0);
        put(5200);
        put(RECORDS);
        count = 3;
    } else {
        for (int k = 0; k < count; ++k) put(static_cast<uint16_t>(start + static_cast<uint32_t>(k)));
    }
    reply[0] = request[0];
    reply[1] = 0x14;
    reply[2] = static_cast<uint8_t>(2 * count + 2);
    reply[3] = static_cast<uint8_t>(2 * count + 1);
    reply[4] = 6;
    const uint16_t crc = CRC16(reply.data(), n);
    reply[static_cast<size_t>(n++)] = static_cast<uint8_t>(crc & 0xFF);
    reply[static_cast<size_t>(n++)] = static_cast<uint8_t>(crc >> 8);
    return n;
}

void BM_WriterRun(benchmark::State& state) {
    const Scratch scratch;
    Poller poller;
    poller.seams.device_transaction = instant_su;
    mq_id = -1;
    work_mode = 0;
    init_regs();
    DataRegs[DW_SU_ADDRESS] = 3;
    DataRegs[DW_SU_TYPE] = 1;
    DataRegs[DW_SETTINGS_LEN] = 120;
    DataRegs[DW_NEW_RECORDS] = 1;
    DataRegs[DW_RECORD_LEN] = R;
    DataRegs[DW_ARCHIVE_CAPACITY] = 1000;
    int64_t n = 0;
    for (auto _ : state) {
        if (++n % 400 == 0) start_empty(state);
        ArchiveServer(poller);
    }
    if (archive_file_size(archive_path("zrn_arch")) % (4 * R) != 0) state.SkipWithError("torn archive");
    state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_WriterRun);

}  // namespace
