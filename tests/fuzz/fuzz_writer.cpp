// The archive writer's handling of whatever the SU sends back to its archive
// reads: settings, the counter pseudo-addresses, records and the fast archive.
// Replies come from the input with a valid CRC, as the line would deliver
// them; their content is arbitrary. Whatever they say, the measurement files
// hold whole records afterwards, each starting with its register 0 as 0, and
// every record the writer stored carries a time stamp that names a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/archive_files.h"
#include "base/clock_setting.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "common/platform.h"
#include "jobs/poller/archive_writer.h"
#include "jobs/poller/device_transaction.h"
#include "jobs/poller/poller_process.h"
#include "jobs/poller/poller_process.h"
#include "rtu/crc16.h"
#include "scratch_dir.h"
#include "scripted_su.h"

namespace {

ScriptInput g_in;

// The SU's replies come from the input.
int scripted_su(const uint8_t*, int, std::span<uint8_t, REPLY_BUF_SIZE> reply) { return scripted_reply(g_in, reply); }

void set_up_once() {
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    const std::string dir = scratch_dir("writer");
    setenv("ZRN_ROOT", dir.c_str(), 1);
    plat::init();
    plat::set_clock(plat::Clock{[]() -> time_t { return 1700000000; }, [](long) {}});
    home = dir + "/";
    mq_id = -1;
}

void write_bytes(const std::string& path, const uint8_t* p, size_t n) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) abort();
    if (n > 0 && write(fd, p, n) != static_cast<ssize_t>(n)) abort();
    close(fd);
}

// Registers 1 to 4 of a record as the archive holds it (text), its time stamp.
bool stamp_is_a_time(const char* record) {
    uint16_t w[4];
    for (int k = 0; k < 4; ++k) {
        char digits[5] = {};
        memcpy(digits, record + 4 * (k + 1), 4);
        w[k] = static_cast<uint16_t>(strtoul(digits, nullptr, 16));
    }
    return su_clock_valid(w[0], w[1], w[2], w[3]);
}

// The file holds whole records of record_bytes; with stored_here, each of
// them starts "0000" as every record the writer stores does, and one long
// enough to carry a time stamp carries one that names a time.
bool whole_records(const std::string& path, uint64_t record_bytes, bool stored_here) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // a missing file is an empty archive
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) % record_bytes == 0;
    char record[4 * MAX_RECORD_LEN];
    for (uint64_t at = 0; ok && stored_here && at < static_cast<uint64_t>(st.st_size); at += record_bytes) {
        ok = pread(fd, record, record_bytes, static_cast<off_t>(at)) == static_cast<ssize_t>(record_bytes) &&
             memcmp(record, "0000", 4) == 0 && (record_bytes < 4 * 5 || stamp_is_a_time(record));
    }
    close(fd);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (set_up_once(), true);
    (void)ready;
    if (size < 8) return 0;
    Poller poller;
    poller.seams.device_transaction = scripted_su;
    init_regs();
    DataRegs[DW_SU_ADDRESS] = 3;
    DataRegs[DW_SU_TYPE] = data[0] % 6;
    DataRegs[DW_SETTINGS_LEN] = static_cast<uint16_t>(data[1] * 4);
    DataRegs[DW_RECORD_LEN] = data[2];
    DataRegs[DW_ARCHIVE_CAPACITY] = static_cast<uint16_t>(data[3] << 8 | data[4]);
    DataRegs[DW_NEW_RECORDS] = data[5] & 1;
    poller.old_fast_arch_counter = data[5] >> 1;

    // What the archive held before: zrn_arch and old_zrn_arch of any content.
    const std::string dir = home + "ARCHIVES";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    mkdir(dir.c_str(), 0777);
    size_t pos = 8;
    const size_t zrn_len = std::min<size_t>(data[6] * 3u, size - pos);
    write_bytes(archive_path("zrn_arch"), data + pos, zrn_len);
    pos += zrn_len;
    const size_t old_len = std::min<size_t>(data[7] * 5u, size - pos);
    if (old_len > 0) write_bytes(archive_path("old_zrn_arch"), data + pos, old_len);
    pos += old_len;

    g_in = ScriptInput{data + pos, size - pos, 0};
    ArchiveServer(poller);

    if (poller.archive_ready == 1 && poller.Settings_blok_size != 4 * std::min<int>(DataRegs[DW_SETTINGS_LEN], MAX_SETTINGS_REGS) + 117)
        __builtin_trap();
    const int r = DataRegs[DW_RECORD_LEN];
    if (poller.archive_ready == 1 && DataRegs[DW_NEW_RECORDS] != 0 && r >= 1 && r <= MAX_RECORD_LEN) {
        const uint64_t record_bytes = 4 * static_cast<uint64_t>(r);
        // Records found there before are kept as they are when their size fits.
        if (!whole_records(archive_path("zrn_arch"), record_bytes, zrn_len == 0)) __builtin_trap();
        if (!whole_records(archive_path("old_zrn_arch"), record_bytes, false)) __builtin_trap();
    }
    if (archive_file_size(archive_path("fast_arch")) % 4 != 0) __builtin_trap();
    return 0;
}
