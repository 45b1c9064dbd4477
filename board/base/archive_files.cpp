#include "base/archive_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/process_env.h"
#include "base/register_map.h"
#include "common/platform.h"

namespace {

// Register 0 of every stored record is written as 0: each record starts with
// these four characters.
constexpr std::array<char, 4> RECORD_START = {'0', '0', '0', '0'};

std::string archive_dir() { return home + "ARCHIVES"; }

int64_t fd_size(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Whether every record of the file, and the torn piece after the last one,
// starts as a record of this length does. The writer appends records of the
// SU's length in one write each run, so a power cut or a kill in the middle
// of an append leaves a tail that is the beginning of such a record.
bool starts_line_up(int fd, uint64_t size, uint64_t record_bytes) {
    for (uint64_t at = 0; at < size; at += record_bytes) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(RECORD_START.size(), size - at));
        std::array<char, RECORD_START.size()> got{};
        if (pread(fd, got.data(), want, static_cast<off_t>(at)) != static_cast<ssize_t>(want)) return false;
        if (memcmp(got.data(), RECORD_START.data(), want) != 0) return false;
    }
    return true;
}

bool is_record_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether the whole file reads as records of this length: nothing but the
// lower-case digits the writer writes, and "0000" wherever a record starts.
bool reads_as_records(const std::string& path, uint64_t record_bytes) {
    const ArchiveFd fd(archive_open(path, O_RDONLY));
    if (!fd) return false;
    std::array<char, 64 * 1024> buf{};
    uint64_t at = 0;
    for (;;) {
        const ssize_t n = read(fd.get(), buf.data(), buf.size());
        if (n < 0) return false;
        if (n == 0) return at % record_bytes == 0;
        for (ssize_t k = 0; k < n; ++k, ++at) {
            const char c = buf[static_cast<size_t>(k)];
            if (!is_record_char(c)) return false;
            if (at % record_bytes < RECORD_START.size() && c != '0') return false;
        }
    }
}

// A zrn_arch whose size is not whole records, in an archive noted as written
// with this record length, is the trace of an append cut short by a power cut
// or a kill: cutting it back to the last whole record keeps every record that
// was complete, where deleting would throw away up to two generations for one
// torn record. A tail that does not even start as a record is left to the
// delete. True when the file now holds whole records.
bool cut_torn_tail(const std::string& path, uint64_t record_bytes) {
    const ArchiveFd fd(archive_open(path, O_RDWR));
    if (!fd) return false;
    const int64_t size = fd_size(fd.get());
    if (size < 0) return false;
    const auto whole = static_cast<uint64_t>(size) / record_bytes * record_bytes;
    if (!starts_line_up(fd.get(), static_cast<uint64_t>(size), record_bytes)) return false;
    if (ftruncate(fd.get(), static_cast<off_t>(whole)) != 0) return false;
    fsync(fd.get());
    printf("File 'zrn_arch' - torn record cut off: file_size %d, kept %d\n", static_cast<int>(size), static_cast<int>(whole));
    return true;
}

// The record length is noted in a file of its own beside the archive, as
// decimal digits and a line end, before the first record of a new archive is
// written; both generations always share it, since another length deletes
// the archive before anything of it is appended.
constexpr int NOTE_MAX_LEN = 8;

std::string note_path() { return archive_path("record_len"); }

// The note made to reach flash before the records it describes: written to a
// temporary name, then put in place by rename.
bool note_record_len(int r) {
    const std::string path = note_path();
    const std::string temp = path + ".new";
    {
        ArchiveFd fd(archive_open(temp, O_WRONLY | O_CREAT | O_TRUNC));
        if (!fd) return false;
        fchmod(fd.get(), 0666);
        char text[NOTE_MAX_LEN + 2];
        const int n = snprintf(text, sizeof text, "%d\n", r);
        if (write(fd.get(), text, static_cast<size_t>(n)) != n || fsync(fd.get()) != 0 || !fd.close_checked()) {
            report_flash_failure(temp, "write", errno);
            return false;
        }
    }
    return rename_into_place(temp, path, archive_dir());
}

void print_command(const std::string& command) { printf("Command: %s\n", command.c_str()); }

}  // namespace

std::string archive_unfit_text(int n, int r) {
    char text[128];
    if (r > MAX_RECORD_LEN)
        snprintf(text, sizeof text, "Records of %d registers cannot be copied: the archive takes at most %d", r, MAX_RECORD_LEN);
    else if (n > MAX_SETTINGS_REGS)
        snprintf(text, sizeof text, "Settings of %d registers cannot be copied whole: the board carries at most %d", n,
                 MAX_SETTINGS_REGS);
    else
        text[0] = '\0';
    return text;
}

std::string archive_path(const char* name) { return home + "ARCHIVES/" + name; }

// Only a regular file at the name is the board's: a link, a directory or a
// FIFO planted there counts as no file, so its size can neither be mistaken
// for a torn archive (and cost the records held) nor be served or exported.
uint64_t archive_file_size(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

void make_header_line(char* out) {
    snprintf(out, HEADER_LINE_LEN + 1, "A0-%04X-%04X-%04X-%04X-0000-0000-%04X-%04X-%04X-%04X-0000-0000-0000-0002:",
             DataRegs[DW_IDENTITY_1], DataRegs[DW_IDENTITY_2], DataRegs[DW_WELL_PAD], DataRegs[DW_WELL],
             DataRegs[DW_IDENTITY_3], DataRegs[DW_IDENTITY_4], DataRegs[DW_IDENTITY_5], DataRegs[DW_IDENTITY_6]);
}

void archive_delete() {
    for (const char* name : {"zrn_arch", "old_zrn_arch", "fast_arch"}) {
        const std::string file = archive_path(name);
        printf("Command:  rm %s\n", file.c_str());
        // A missing file is no error, exactly as with the shell's rm.
        unlink(file.c_str());
    }
    // The note goes last: with it still there and the files gone, the next
    // archive simply notes its own length.
    unlink(note_path().c_str());
    fflush(stdout);
}

namespace {

// Clears the board's own name of what was planted there: a link, a FIFO or
// another special file goes; a directory only when empty (its content is
// nobody's to delete), and the name stays taken until someone removes it.
void clear_planted(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
    if (S_ISDIR(st.st_mode))
        rmdir(path.c_str());
    else
        unlink(path.c_str());
}

}  // namespace

int archive_open(const std::string& path, int flags) {
    int fd = plat::open_regular(path.c_str(), flags);
    // ELOOP: a link; EINVAL: a special file; ENXIO: a FIFO without a reader;
    // EISDIR: a directory. The name is the board's, what stands there is not.
    if (fd < 0 && (errno == ELOOP || errno == EINVAL || errno == ENXIO || errno == EISDIR)) {
        clear_planted(path);
        fd = plat::open_regular(path.c_str(), flags);
    }
    return fd;
}

int archive_noted_record_len() {
    const ArchiveFd fd(archive_open(note_path(), O_RDONLY));
    if (!fd) return errno == ENOENT ? 0 : -1;
    char text[NOTE_MAX_LEN + 1] = {};
    const ssize_t n = read(fd.get(), text, sizeof text - 1);
    if (n < 2 || text[n - 1] != '\n') return -1;
    int r = 0;
    for (ssize_t k = 0; k + 1 < n; ++k) {
        if (text[k] < '0' || text[k] > '9' || r > 100000) return -1;
        r = r * 10 + (text[k] - '0');
    }
    return r > 0 ? r : -1;
}

bool archive_holds_records_of(int r) { return r > 0 && archive_noted_record_len() == r; }

namespace {

struct ArchiveSizes {
    std::string old_path = archive_path("old_zrn_arch");
    std::string zrn_path = archive_path("zrn_arch");
    uint64_t old_size = archive_file_size(old_path);
    uint64_t zrn_size = archive_file_size(zrn_path);
    bool empty() const { return old_size == 0 && zrn_size == 0; }
};

// An archive without a note: which of its files do not read as records of
// this length all through. When both do, the length is noted from now on.
void judge_unnoted(const ArchiveSizes& a, uint64_t record_bytes, bool& old_bad, bool& zrn_bad) {
    old_bad = a.old_size > 0 && !reads_as_records(a.old_path, record_bytes);
    zrn_bad = a.zrn_size > 0 && !reads_as_records(a.zrn_path, record_bytes);
    if (!old_bad && !zrn_bad) note_record_len(static_cast<int>(record_bytes / 4));
}

}  // namespace

void archive_take_on(uint64_t record_bytes) {
    const ArchiveSizes a;
    if (a.empty() || archive_noted_record_len() > 0) return;
    bool old_bad = false, zrn_bad = false;
    judge_unnoted(a, record_bytes, old_bad, zrn_bad);
}

void archive_size_rule(uint64_t record_bytes) {
    const ArchiveSizes a;
    if (a.empty()) return;
    const int noted = archive_noted_record_len();
    bool old_bad = false, zrn_bad = false;
    if (noted > 0 && static_cast<uint64_t>(noted) * 4 != record_bytes) {
        // Written with another record length (the SU was replaced): nothing
        // of it is a record of this one, whatever its size happens to divide by.
        old_bad = a.old_size > 0;
        zrn_bad = a.zrn_size > 0;
    } else if (noted > 0) {
        // old_zrn_arch is never appended to, only renamed whole into place: a
        // misfit there is no torn append, and nothing of it can be trusted.
        old_bad = a.old_size % record_bytes != 0;
        zrn_bad = a.zrn_size % record_bytes != 0;
        if (zrn_bad && !old_bad) zrn_bad = !cut_torn_tail(a.zrn_path, record_bytes);
    } else {
        // An archive from before lengths were noted, or whose note is none of
        // the board's (its records must not be lost for a damaged note): only
        // what reads as records of this length all through, with no torn tail
        // to guess about, is kept, and noted anew.
        judge_unnoted(a, record_bytes, old_bad, zrn_bad);
    }
    if (old_bad) printf("File 'old_zrn_arch' - size error: file_size %d\n", static_cast<int>(a.old_size));
    if (zrn_bad) printf("File 'zrn_arch' - size error: file_size %d\n", static_cast<int>(a.zrn_size));
    fflush(stdout);
    if (old_bad || zrn_bad) archive_delete();
}

namespace {

// Where zrn_arch stops being known to be on flash, after an append whose
// fsync (or its directory's) failed and whose tail could not even be cut
// back: -1 when the whole file is trusted. What lies beyond is neither
// counted as held nor kept: the next append cuts it off first.
int64_t g_untrusted_from = -1;

// Says what failed on an archive file, once, and keeps errno for the caller.
void flash_failed(const std::string& path, const char* call) {
    const int err = errno;
    report_flash_failure(path, call, err);
    errno = err;
}

// After a failed fsync the appended records may or may not be on flash, and
// no later fsync of the file says otherwise: they are cut off again, so the
// SU, never told they were taken, offers them again and they are written
// anew. A cut that cannot be made is remembered, so that the next append
// makes it before anything else and nothing reads the tail as held.
void cut_back_unsynced(int fd, int64_t size) {
    if (ftruncate(fd, static_cast<off_t>(size)) == 0 && fsync(fd) == 0)
        g_untrusted_from = -1;
    else
        g_untrusted_from = g_untrusted_from < 0 ? size : std::min(g_untrusted_from, size);
}

}  // namespace

int64_t archive_append(std::span<const char> text, uint64_t record_bytes) {
    const std::string path = archive_path("zrn_arch");
    // The length is on flash before any record it describes; a note that
    // cannot be made stores nothing, so no record is ever read with a length
    // it was not written with.
    const int r = static_cast<int>(record_bytes / 4);
    if (archive_noted_record_len() != r && !note_record_len(r)) return -1;
    ArchiveFd fd(archive_open(path, O_WRONLY | O_CREAT | O_APPEND));
    if (!fd) {
        flash_failed(path, "open");
        return -1;
    }
    fchmod(fd.get(), 0777);
    int64_t size = fd_size(fd.get());
    if (size < 0) return -1;
    if (g_untrusted_from >= 0 && g_untrusted_from < size) size = g_untrusted_from;
    // The size rule has just been applied; a torn tail seen here can only be
    // a write of this very run that was undone only in part.
    size = static_cast<int64_t>(static_cast<uint64_t>(size) / record_bytes * record_bytes);
    if (size != fd_size(fd.get())) {
        if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
            flash_failed(path, "ftruncate");
            return -1;
        }
        g_untrusted_from = -1;
    }
    // One write for all records: readers count whole records only, and a
    // write that fails part way (flash full) is cut back, so no torn record
    // stays behind for the readers or the next run.
    if (!text.empty()) {
        const ssize_t wrote = write(fd.get(), text.data(), text.size());
        if (wrote != static_cast<ssize_t>(text.size())) {
            if (wrote >= 0) errno = ENOSPC;
            flash_failed(path, "write");
            cut_back_unsynced(fd.get(), size);
            return -1;
        }
    }
    if (fsync(fd.get()) != 0) {
        flash_failed(path, "fsync");
        cut_back_unsynced(fd.get(), size);
        return -1;
    }
    // A file made just now keeps its name over a power cut only with its directory.
    if (size == 0 && !plat::sync_dir(archive_dir().c_str())) {
        flash_failed(archive_dir(), "fsync");
        cut_back_unsynced(fd.get(), size);
        return -1;
    }
    if (!fd.close_checked()) {
        flash_failed(path, "close");
        return -1;
    }
    report_flash_ok(path);
    report_flash_ok(archive_dir());
    return size + static_cast<int64_t>(text.size());
}

namespace {

// The last `count` whole records of one file (fewer when it holds fewer;
// none when it is missing). False when the file is there and cannot be read:
// what it ends with is then unknown.
bool last_records(const std::string& path, uint64_t record_bytes, uint64_t count, std::string& text, int64_t limit = -1) {
    text.clear();
    if (archive_file_size(path) == 0) return true;
    const ArchiveFd fd(archive_open(path, O_RDONLY));
    if (!fd) return false;
    int64_t size = fd_size(fd.get());
    if (limit >= 0) size = std::min(size, limit);
    if (size < 0) return false;
    const uint64_t held = static_cast<uint64_t>(size) / record_bytes;
    const uint64_t take = std::min(held, count);
    text.assign(static_cast<size_t>(take * record_bytes), '\0');
    const auto from = static_cast<off_t>((held - take) * record_bytes);
    return pread(fd.get(), text.data(), text.size(), from) == static_cast<ssize_t>(text.size());
}

}  // namespace

int64_t archive_already_held(std::span<const char> text, uint64_t record_bytes) {
    if (record_bytes == 0) return 0;
    const uint64_t offered = text.size() / record_bytes;
    if (offered == 0) return 0;
    // The archive as a whole ends with zrn_arch; when that holds fewer records
    // than were offered (a rotation just happened), the rest of its end is
    // the end of old_zrn_arch. An archive that cannot be read is not taken
    // to hold nothing: records it does hold would be stored twice.
    std::string tail;
    if (!last_records(archive_path("zrn_arch"), record_bytes, offered, tail, g_untrusted_from)) {
        flash_failed(archive_path("zrn_arch"), "read");
        return -1;
    }
    const uint64_t in_current = tail.size() / record_bytes;
    if (in_current < offered) {
        std::string older;
        if (!last_records(archive_path("old_zrn_arch"), record_bytes, offered - in_current, older)) {
            flash_failed(archive_path("old_zrn_arch"), "read");
            return -1;
        }
        tail = older + tail;
    }
    const uint64_t held = tail.size() / record_bytes;
    for (uint64_t run = std::min(held, offered); run > 0; --run) {
        const size_t bytes = static_cast<size_t>(run * record_bytes);
        if (memcmp(tail.data() + tail.size() - bytes, text.data(), bytes) == 0) return static_cast<int64_t>(run);
    }
    return 0;
}

bool archive_rotate() {
    const std::string zrn_path = archive_path("zrn_arch");
    const std::string old_path = archive_path("old_zrn_arch");
    // A tail not known to be on flash never moves into the generation that
    // is no longer appended to: it is cut off at the next append first.
    if (g_untrusted_from >= 0) return false;
    print_command("rm " + old_path);
    print_command("mv " + zrn_path + " " + old_path);
    fflush(stdout);
    // rename replaces the older generation in the same step that moves the
    // full one over: whatever happens, one of them is there under that name.
    // A directory planted at the older name would refuse it for good.
    clear_planted(old_path);
    if (rename(zrn_path.c_str(), old_path.c_str()) != 0) {
        flash_failed(zrn_path, "rename");
        return false;
    }
    // From here every record is under one name or the other, on flash since
    // its append: what fails now costs no record, and is said.
    ArchiveFd fd(archive_open(zrn_path, O_WRONLY | O_CREAT | O_TRUNC));
    bool done = static_cast<bool>(fd);
    if (!done) flash_failed(zrn_path, "open");
    if (done) {
        fchmod(fd.get(), 0777);
        done = fsync(fd.get()) == 0;
        if (!done) flash_failed(zrn_path, "fsync");
        if (done && !(done = fd.close_checked())) flash_failed(zrn_path, "close");
    }
    if (!plat::sync_dir(archive_dir().c_str())) {
        flash_failed(archive_dir(), "fsync");
        return false;
    }
    if (done) report_flash_ok(zrn_path);
    return done;
}

int fast_arch_begin() {
    const std::string path = archive_path("tmp_fast_arch");
    const int fd = archive_open(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd >= 0)
        fchmod(fd, 0777);
    else
        flash_failed(path, "open");
    return fd;
}

bool fast_arch_append(int fd, std::span<const char> text) {
    if (text.empty()) return true;
    const ssize_t wrote = write(fd, text.data(), text.size());
    if (wrote == static_cast<ssize_t>(text.size())) return true;
    if (wrote >= 0) errno = ENOSPC;
    flash_failed(archive_path("tmp_fast_arch"), "write");
    return false;
}

bool fast_arch_commit(ArchiveFd& tmp) {
    const std::string tmp_path = archive_path("tmp_fast_arch");
    const std::string fast_path = archive_path("fast_arch");
    // A copy not known to be whole on flash never takes the old one's place.
    if (fsync(tmp.get()) != 0) {
        flash_failed(tmp_path, "fsync");
        tmp.reset();
        return false;
    }
    if (!tmp.close_checked()) {
        flash_failed(tmp_path, "close");
        return false;
    }
    print_command("rm " + fast_path);
    print_command("mv " + tmp_path + " " + fast_path);
    fflush(stdout);
    // The complete copy takes the old one's place in one step: a reader, or
    // a power cut, meets either the old fast archive or the new one.
    if (rename(tmp_path.c_str(), fast_path.c_str()) != 0) {
        flash_failed(tmp_path, "rename");
        return false;
    }
    if (!plat::sync_dir(archive_dir().c_str())) {
        flash_failed(archive_dir(), "fsync");
        return false;
    }
    report_flash_ok(tmp_path);
    report_flash_ok(archive_dir());
    return true;
}
