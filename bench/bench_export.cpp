// The USB export of a full two-generation archive (old_zrn_arch of 5,120,024
// characters and a zrn_arch of about 5 MB, R = 26) onto a directory standing
// for the stick, on the real clock, against what it cannot do without: its
// fixed pauses (50 ms after each progress answer, 3 s after the measurements,
// 2 s + 3 s at the file's end, 2 s before the stick is released) plus the time
// cp takes to put the same bytes in the same place. Both are measured in the
// same run; the ratio is what matters on a shared machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/archive_files.h"
#include "base/process_env.h"
#include "common/platform.h"
#include "jobs/archive/archive_answers.h"
#include "jobs/archive/export_file.h"
#include "jobs/archive/usb_sticks.h"
#include "register_text.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write_registers(const std::string& path, size_t len, unsigned seed) {
    std::ofstream(path, std::ios::binary) << zt::register_text(len, seed);
}

std::vector<uint8_t> settings_block(int n) {
    std::array<uint16_t, 21> id{};
    id[5] = 24;
    id[6] = 0x0305;
    id[7] = 14;
    id[8] = 0x0709;
    id[11] = 31;
    id[12] = 556;
    id[13] = 1;
    id[18] = static_cast<uint16_t>(n);
    id[19] = 26;
    std::vector<uint8_t> b;
    for (uint16_t w : id) {
        b.push_back(static_cast<uint8_t>(w >> 8));
        b.push_back(static_cast<uint8_t>(w & 0xFF));
    }
    b.insert(b.end(), 73, 'H');
    for (int k = 0; k < 4 * n; ++k) b.push_back(static_cast<uint8_t>("0123456789abcdef"[k % 16]));
    b.push_back('.');
    b.push_back(':');
    return b;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_ExportTwoGenerations(benchmark::State& state) {
    char tmpl[] = "/tmp/zrn-bench.XXXXXX";
    const std::string root = mkdtemp(tmpl);
    for (const char* d : {"dev", "bin", "mnt/tmp", "proc", "app/ARCHIVES", "cp"}) fs::create_directories(root + "/" + d);
    std::ofstream(root + "/dev/sda") << "";
    // The stick is the board's mount point itself, mounted as the table says.
    std::ofstream(root + "/proc/mounts") << root << "/dev/sda " << root << "/mnt/tmp auto rw 0 0\n";
    // The stick is a plain directory: sync is left to the export's own fsyncs,
    // so that a host-wide sync of a shared machine does not enter the figure.
    std::ofstream(root + "/bin/sync") << "#!/bin/sh\nexit 0\n";
    chmod((root + "/bin/sync").c_str(), 0755);
    setenv("ZRN_ROOT", root.c_str(), 1);
    plat::init();
    home = root + "/app/";
    const size_t cur = 48076 * 104;  // 4,999,904 characters
    write_registers(archive_path("old_zrn_arch"), 5120024, 1);
    write_registers(archive_path("zrn_arch"), cur, 2);
    std::ofstream(archive_path("record_len")) << "26\n";  // as the writer notes its records
    int answers[2];
    if (pipe2(answers, O_NONBLOCK) != 0) {
        state.SkipWithError("pipe");
        return;
    }

    double export_s = 0, cp_s = 0, sleeps_s = 0;
    for (auto _ : state) {
        ArchiveProcess archive;
        archive.answers_fd = answers[1];
        archive.usb_dev[0] = UsbDev{{'s', 'd', 'a'}, USB_MOUNTED, 0};
        archive.usb_port_busy = 1;
        archive.Settings_blok = settings_block(300);
        archive.Settings_blok_size = static_cast<int32_t>(archive.Settings_blok.size());
        const auto t0 = Clock::now();
        const int rc = copy_arch_task(archive);
        export_s = seconds_since(t0);
        benchmark::DoNotOptimize(rc);

        int progress = 0;
        std::array<uint8_t, 3> m{};
        while (read(answers[0], m.data(), m.size()) == 3)
            if (m[0] == COPY_FILES_PROCESS && m[1] <= 100) ++progress;
        sleeps_s = progress * 0.050 + 3 + 2 + 3 + 2;

        const std::string old_path = archive_path("old_zrn_arch"), cur_path = archive_path("zrn_arch");
        const std::string dst = root + "/mnt/tmp/cp";
        fs::create_directories(dst);
        const char* const argv[] = {"cp", old_path.c_str(), cur_path.c_str(), dst.c_str(), nullptr};
        const auto t1 = Clock::now();
        plat::run(argv);
        cp_s = seconds_since(t1);
        state.SetIterationTime(export_s);
        state.counters["progress_answers"] = progress;
    }
    const double floor_s = sleeps_s + cp_s;
    state.counters["export_s"] = export_s;
    state.counters["sleeps_plus_cp_s"] = floor_s;
    state.counters["cp_s"] = cp_s;
    state.counters["ratio"] = export_s / floor_s;
    printf("export %.3f s, fixed pauses %.3f s + cp %.3f s = %.3f s, ratio %.3f\n", export_s, sleeps_s, cp_s, floor_s,
           export_s / floor_s);
    close(answers[0]);
    close(answers[1]);
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_ExportTwoGenerations)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
