#include "jobs/archive/export_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/archive_files.h"
#include "base/last_export.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "base/su_types.h"
#include "common/platform.h"
#include "common/unique_fd.h"
#include "jobs/archive/archive_answers.h"
#include "jobs/archive/usb_sticks.h"

namespace {

constexpr int WRITE_RETRIES = 100;
constexpr long PROGRESS_PAUSE_MS = 50;
// Pending export bytes are written at every progress step and at least this often.
constexpr size_t EXPORT_CHUNK = 64 * 1024;
constexpr int SETTINGS_TEXT_OFFSET = 2 * 21;  // after the binary identification block

// A directory below the mount point: made if absent, then opened without
// following a symlink the stick may carry in its place.
UniqueFd stick_subdir(int parent, const char* name) {
    if (parent < 0) return UniqueFd{};
    mkdirat(parent, name, 0777);
    return UniqueFd{openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
}

// The well directory's path below the mount point: VEL, KYCT_<pad>, CKB_<well>.
std::array<std::string, 3> well_dir_names() {
    return {"VEL", "KYCT_" + std::to_string(DataRegs[DW_WELL_PAD]), "CKB_" + std::to_string(DataRegs[DW_WELL])};
}

// The well directory walked anew from the mount point, nothing below it
// followed. A descriptor held from the start would write on into a stick
// that has been pulled out; the walk fails then, and the export with it.
UniqueFd walk_to_well_dir() {
    UniqueFd dir(open(plat::path("/mnt/tmp").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& name : well_dir_names()) {
        if (dir.get() < 0) break;
        dir = UniqueFd{openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    }
    return dir;
}

// The export file in dir, only when it is a regular file: the open itself
// never waits (a FIFO the stick carries under that name has no reader and
// would hold the archive process for good) and never follows a link.
UniqueFd open_export_file(int dir, const std::string& name, int flags) {
    UniqueFd fd(openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd{};
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The export file as it grows: bytes collect in memory between progress
// steps and go out in whole chunks, each retried as the board always retried
// a single character.
class ExportFile {
public:
    ExportFile(ArchiveProcess& a, int dir_fd, std::string name) : a_(a), dir_(dir_fd), name_(std::move(name)) {
        pending_.reserve(EXPORT_CHUNK);
    }
    ~ExportFile() { fd_.reset(); }
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;

    bool create() {
        fd_ = open_export_file(dir_, name_, O_WRONLY | O_CREAT | O_TRUNC);
        return fd_.get() >= 0;
    }
    bool put(char c) {
        pending_.push_back(c);
        return pending_.size() < EXPORT_CHUNK || flush();
    }
    // Writes what is pending. A write that moves nothing is a failed attempt
    // on the character at which it stopped; that character gets 101.
    bool flush() {
        size_t off = 0;
        int failures = 0;
        while (off < pending_.size()) {
            errno = 0;
            const ssize_t n = a_.io.write(fd_.get(), pending_.data() + off, pending_.size() - off);
            if (n > 0) {
                off += static_cast<size_t>(n);
                bytes_ += static_cast<uint64_t>(n);
                failures = 0;
                continue;
            }
            if (diagnostics()) {
                printf("fpr_rez = %d\n", static_cast<int>(n));
                printf("errno = %d\n", errno);
            }
            if (++failures > WRITE_RETRIES) {
                // Whatever did go out is not written twice, and the file
                // stays failed: a later write that goes through does not
                // make the export whole.
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(off));
                return failed(n < 0 ? "a write failed" : "the stick took nothing more", n < 0 ? errno : 0);
            }
        }
        pending_.clear();
        return !failed_;
    }
    // To the medium, closed, and opened again for appending through the
    // mount point: a stick pulled out shows here at the latest, as a flush the
    // medium refuses or as a path that no longer leads to the file.
    bool reopen() {
        if (!to_medium()) return false;
        const UniqueFd dir = walk_to_well_dir();
        const int walk_err = errno;
        fd_ = open_export_file(dir.get(), name_, O_WRONLY | O_APPEND);
        // Asked after the open: a file opened while the table still shows the
        // stick is on the stick, whatever is mounted a moment later.
        if (!export_target_mounted(a_)) {
            fd_.reset();
            return failed("the stick was pulled", 0);
        }
        if (fd_.get() < 0) return failed(dir.get() < 0 ? "the stick's directory is gone" : "the file is gone", walk_err);
        return true;
    }
    // A close that fails is a write that failed: the SU is not told a success.
    bool finish() { return to_medium(); }

    const std::string& name() const { return name_; }
    uint64_t bytes() const { return bytes_; }
    // Why the file failed, as the journal says it: "" while it has not.
    const std::string& why() const { return why_; }
    bool create_failed() {
        return failed("the file could not be made", errno);
    }

private:
    bool to_medium() {
        if (!flush()) return false;
        if (fsync(fd_.get()) != 0) return failed("fsync failed", errno);
        if (!fd_.close_checked()) return failed("close failed", errno);
        return true;
    }
    // The first failure is the reason; what follows from it is not. A stick
    // pulled out is the reason for whatever failed after it, however the
    // failure shows (a write refused, a directory gone from the mount point).
    bool failed(const char* what, int err) {
        if (why_.empty() && !mounted_stick_present(a_)) {
            what = "the stick was pulled";
            err = 0;
        }
        if (why_.empty()) {
            why_ = what;
            if (err != 0) {
                char text[128];
                why_ += std::string(": ") + strerror_r(err, text, sizeof text);
            }
        }
        failed_ = true;
        return false;
    }

    ArchiveProcess& a_;
    int dir_;
    std::string name_;
    UniqueFd fd_;
    std::vector<char> pending_;
    bool failed_ = false;  // a write, fsync or close of this file failed
    uint64_t bytes_ = 0;   // what the stick took
    std::string why_;
};

void run_sync() {
    const char* const argv[] = {"sync", nullptr};
    plat::run(argv);
}

enum class Reopen { Never, EveryFifthStep, EveryStep };

// What is being copied, by the number the diagnostic progress lines give it.
enum class CopyStep { Settings = 1, OldGeneration = 2, CurrentGeneration = 3, FastArchive = 4 };

class Exporter {
public:
    Exporter(ArchiveProcess& a, ExportFile& file, uint64_t total) : a_(a), file_(file), total_(total) { next_ = threshold(); }

    // One counted character: written, then the progress it makes.
    bool count(char c, CopyStep step, Reopen reopen) {
        if (!file_.put(c)) return false;
        ++written_;
        if (step == CopyStep::OldGeneration || step == CopyStep::CurrentGeneration) ++measurement_chars_;
        if (marker_.armed && written_ == marker_.at) put_marker();
        return written_ < next_ || progress(step, reopen);
    }
    // Characters of src from offset until its end, a line end or a zero byte.
    bool copy(const std::string& src, uint64_t offset, CopyStep step, Reopen reopen) {
        UniqueFd in(plat::open_regular(src.c_str(), O_RDONLY));
        if (in.get() < 0) return true;  // a file gone by now counts as empty
        if (offset > 0 && lseek(in.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return true;
        std::vector<char> buf(EXPORT_CHUNK);
        for (;;) {
            const ssize_t n = read(in.get(), buf.data(), buf.size());
            if (n <= 0) return true;
            for (ssize_t k = 0; k < n; ++k) {
                const char c = buf[static_cast<size_t>(k)];
                if (c == '\n' || c == '\0') return true;
                if (!count(c, step, reopen)) return false;
            }
        }
    }
    // A section's end marker goes right after the character that makes `at`;
    // it does not count, and is not held to the write check.
    void marker(uint64_t at, const char* text, bool settle) { marker_ = Marker{true, at, text, settle}; }
    void no_marker() { marker_.armed = false; }

private:
    struct Marker {
        bool armed;
        uint64_t at;
        const char* text;
        bool settle;  // the measurements' end: synced, then three seconds for the stick
    };
    void put_marker() {
        for (const char* p = marker_.text; *p != '\0'; ++p) file_.put(*p);
        if (!marker_.settle) return;
        file_.flush();
        run_sync();
        plat::sleep_s(3);
    }

    // The smallest count of characters that makes the percentage exceed the last reported.
    uint64_t threshold() const {
        if (total_ == 0 || last_ >= 100) return UINT64_MAX;
        return ((last_ + 1ULL) * total_ + 99) / 100;
    }
    bool progress(CopyStep step, Reopen reopen) {
        const uint64_t p = std::min<uint64_t>(100, 100 * written_ / total_);
        if (p <= last_) {
            next_ = threshold();
            return true;
        }
        if (!file_.flush()) return false;
        a_.copy_files_process = static_cast<uint8_t>(p);
        send_archive_job_answer(a_, COPY_FILES_PROCESS);
        if (diagnostics()) printf("copy_files_process%d = %d\n", static_cast<int>(step), a_.copy_files_process);
        last_ = a_.copy_files_process;
        next_ = threshold();
        plat::sleep_ms(PROGRESS_PAUSE_MS);
        ++steps_;
        if (reopen == Reopen::EveryStep || (reopen == Reopen::EveryFifthStep && steps_ % 5 == 0)) return file_.reopen();
        return true;
    }

public:
    uint64_t measurement_chars() const { return measurement_chars_; }

private:
    ArchiveProcess& a_;
    ExportFile& file_;
    uint64_t total_;
    uint64_t written_ = 0;
    uint64_t measurement_chars_ = 0;
    uint64_t last_ = 0;
    uint64_t next_ = 0;
    unsigned steps_ = 0;
    Marker marker_{false, 0, nullptr, false};
};

// A failed export still counts as this insertion's one export: the stick is
// released and found again at once, and were it served again, a full or
// write-protected stick would fail, be remounted and be asked for without end,
// and the poller, relaying every answer, would never poll again. Pulling the
// stick out clears the mark, so the next insertion is served anew.
void export_failed(ArchiveProcess& a) { send_archive_job_answer(a, ANSWER_FAILED); }

// Why the settings block received cannot make a whole export: "" when it can.
std::string export_refusal(const ArchiveProcess& a) {
    const int n = DataRegs[DW_SETTINGS_LEN];
    std::string why = archive_unfit_text(n, DataRegs[DW_RECORD_LEN]);
    const int32_t expected = SETTINGS_TEXT_OFFSET + HEADER_LINE_LEN + 4 * n + 2;
    if (why.empty() && a.Settings_blok_size != expected) {
        char text[96];
        snprintf(text, sizeof text, "The settings block holds %d bytes where %d registers make %d", a.Settings_blok_size, n, expected);
        why = text;
    }
    return why;
}

// The export in the journal, once, and as the one line the board process
// shows in the unit's status.
void tell_export(const std::string& stick, const ExportOutcome& o) {
    char text[512];
    const char* ok = o.why.empty() ? "ok" : "failed";
    if (o.file.empty())
        snprintf(text, sizeof text, "Export to %s: %s (%s)", stick.c_str(), ok, o.why.c_str());
    else
        snprintf(text, sizeof text, "Export to %s: %s, %llu records, %llu bytes written: %s%s%s%s", stick.c_str(),
                 o.file.c_str(), static_cast<unsigned long long>(o.records), static_cast<unsigned long long>(o.bytes), ok,
                 o.why.empty() ? "" : " (", o.why.c_str(), o.why.empty() ? "" : ")");
    plat::syslog_line(o.why.empty() ? LOG_NOTICE : LOG_ERR, text);
    const std::string line = stick + " " + ok + (o.why.empty() ? "" : " (" + o.why + ")");
    keep_last_export(line);
}

}  // namespace

std::string export_file_name(uint16_t su_type, uint16_t year, uint16_t month_day, uint16_t hour, uint16_t min_sec) {
    const char* prefix = export_prefix(su_type);
    char name[64];
    snprintf(name, sizeof name, "%s%0*d-%0*d-20%0*d_%0*d-%0*d.arh", prefix, 2, month_day & 0xFF, 2, month_day >> 8, 2,
             year, 2, hour, 2, min_sec >> 8);
    return name;
}

uint64_t export_measurement_len(uint64_t old_size, uint64_t cur_size, uint16_t record_len) {
    if (old_size == 0) return cur_size;
    const uint64_t rec = 4ULL * record_len;
    if (rec == 0) return ROTATION_SIZE;
    return (ROTATION_SIZE + rec - 1) / rec * rec;
}

ExportOutcome create_arch_file(ArchiveProcess& a, int dir_fd) {
    const uint16_t type = DataRegs[DW_SU_TYPE];
    const std::string old_path = archive_path("old_zrn_arch"), cur_path = archive_path("zrn_arch");
    // An archive written with another record length (the SU was replaced
    // and nothing fetched since) holds none of this SU's records.
    const bool records_fit = archive_holds_records_of(DataRegs[DW_RECORD_LEN]);
    const uint64_t old_size = records_fit ? archive_file_size(old_path) : 0;
    const uint64_t cur_size = records_fit ? archive_file_size(cur_path) : 0;
    const uint64_t fast_size = has_fast_archive(type) ? archive_file_size(archive_path("fast_arch")) : 0;
    if (diagnostics()) {
        printf("** old_zrn_arch SIZE = %d\n", static_cast<int>(old_size));
        printf("** zrn_arch SIZE = %d\n", static_cast<int>(cur_size));
        if (has_fast_archive(type)) printf("** fast_arch SIZE = %d\n", static_cast<int>(fast_size));
    }
    const uint64_t settings_len =
        static_cast<uint64_t>(std::max(0, std::min(a.Settings_blok_size, static_cast<int32_t>(a.Settings_blok.size())) -
                                              SETTINGS_TEXT_OFFSET));
    const uint64_t e = export_measurement_len(old_size, cur_size, DataRegs[DW_RECORD_LEN]);
    const uint64_t total = settings_len + e + fast_size;

    ExportFile file(a, dir_fd, export_file_name(type, DataRegs[DW_SU_YEAR], DataRegs[DW_SU_MONTH_DAY], DataRegs[DW_SU_HOUR],
                                             DataRegs[DW_SU_MIN_SEC]));
    ExportOutcome outcome{file.name(), 0, 0, ""};
    if (!file.create()) {
        file.create_failed();
        outcome.why = file.why();
        export_failed(a);
        return outcome;
    }
    a.copy_files_process = 0;
    Exporter out(a, file, total);
    bool ok = true;
    // ExportSection::Settings
    for (uint64_t k = 0; k < settings_len && ok; ++k)
        ok = out.count(static_cast<char>(a.Settings_blok[SETTINGS_TEXT_OFFSET + k]), CopyStep::Settings, Reopen::Never);
    ok = ok && file.reopen();
    // ExportSection::Measurements: the old generation's newest part, then
    // zrn_arch, with ExportSection::MeasurementsEnd right after the character
    // that completes them (none when zrn_arch is empty).
    if (ok && old_size > 0) {
        const uint64_t from_old = e > cur_size ? e - cur_size : 0;
        ok = out.copy(old_path, from_old > old_size ? 0 : old_size - from_old, CopyStep::OldGeneration,
                      Reopen::EveryFifthStep);
    }
    ok = ok && file.reopen();
    if (ok && cur_size > 0) {
        out.marker(total - fast_size, fast_size > 0 ? ".:" : ".", true);
        ok = out.copy(cur_path, 0, CopyStep::CurrentGeneration, Reopen::EveryStep);
        out.no_marker();
    }
    // ExportSection::FastArchive, then ExportSection::FastArchiveEnd.
    if (ok && fast_size > 0) {
        ok = file.reopen();
        out.marker(total, ".", false);
        ok = ok && out.copy(archive_path("fast_arch"), 0, CopyStep::FastArchive, Reopen::EveryStep);
        out.no_marker();
    }
    // ExportSection::Closing
    ok = ok && file.put('.') && file.finish();
    const uint64_t rec = 4ULL * DataRegs[DW_RECORD_LEN];
    outcome.records = rec > 0 ? out.measurement_chars() / rec : 0;
    outcome.bytes = file.bytes();
    if (!ok) {
        outcome.why = file.why().empty() ? "a write failed" : file.why();
        export_failed(a);
        return outcome;
    }
    plat::sleep_s(2);
    run_sync();
    plat::sleep_s(3);
    return outcome;
}

int copy_arch_task(ArchiveProcess& a) {
    if (a.archs_already_save == 1) return 0;
    a.archs_already_save = 1;
    for (int k = 0; k < 21; ++k)
        DataRegs[DW_ID_BLOCK + k] = static_cast<uint16_t>(a.Settings_blok[2 * k] << 8 | a.Settings_blok[2 * k + 1]);

    // An archive the board could not copy whole (settings longer than it
    // carries, records longer than it takes) is no export to call complete.
    const std::string refusal = export_refusal(a);
    const bool whole = refusal.empty();
    if (!whole) report_line("Export refused. " + refusal);
    const std::string stick = mounted_stick_name(a);
    // What the board process reads when this export's end reaches it; one
    // from an export before this one would say the wrong outcome.
    forget_last_export();

    // Opened first, then held to the mount table: the directory opened is the
    // stick's only when the table still shows it after the open. Nothing
    // below the mount point is followed.
    UniqueFd mnt(open(plat::path("/mnt/tmp").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd vel;
    ExportOutcome outcome{};
    if (!whole)
        outcome.why = "refused: " + refusal;
    else if (usb_device_check(a, USB_PRESENCE) != 1 || !export_target_mounted(a))
        outcome.why = "the stick was pulled";
    else if ((vel = stick_subdir(mnt.get(), "VEL")).get() < 0)
        outcome.why = "no directory could be made on the stick";
    if (vel.get() < 0) {
        plat::sleep_ms(50);
        export_failed(a);
        plat::sleep_ms(50);
    } else {
        const auto names = well_dir_names();
        const UniqueFd pad = stick_subdir(vel.get(), names[1].c_str());
        const UniqueFd well = stick_subdir(pad.get(), names[2].c_str());
        outcome = create_arch_file(a, well.get());
    }
    tell_export(stick, outcome);
    mnt.reset();
    vel.reset();
    release_served_stick(a);
    plat::sleep_s(2);
    return COPY_FILES_END;
}
