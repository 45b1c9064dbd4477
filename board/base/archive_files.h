// The archive copy on flash, as the writer (poller), the read service (board
// process) and the export (archive process) all see it: the file names under
// ARCHIVES, their sizes, the header line and the clear-everything step. The
// three processes share these files through the file system alone, so every
// change the writer makes is one that a reader, or a power cut, can meet at
// any moment: whole records are appended in one step, and files are replaced
// by rename, never removed first.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>

inline constexpr int HEADER_LINE_LEN = 73;
inline constexpr int FAST_BLOCK_LEN = 1020;  // 255 registers of fast archive
// zrn_arch rotates once an append brings it to this size.
inline constexpr uint64_t ROTATION_SIZE = 5120000;

// home + "ARCHIVES/" + name.
std::string archive_path(const char* name);
// A file's size in bytes; a missing file counts 0.
uint64_t archive_file_size(const std::string& path);

// The 73-character header line of the archive, from the identity words;
// out must hold 74 bytes (the line and a zero byte).
void make_header_line(char* out);

// Deletes zrn_arch, old_zrn_arch and fast_arch (not tmp_fast_arch), printing
// each step as the board always has; missing files are no error.
void archive_delete();

// An archive file's descriptor, closed when it goes.
class ArchiveFd {
public:
    explicit ArchiveFd(int fd = -1) : fd_(fd) {}
    ArchiveFd(const ArchiveFd&) = delete;
    ArchiveFd& operator=(const ArchiveFd&) = delete;
    ~ArchiveFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Opens one of the board's own archive files, never through a symlink and
// only as a regular file; something else planted at the name is removed and
// the open tried once more. -1 when there is still no file to use.
int archive_open(const std::string& path, int flags);

// The size rule before a fetch of records of record_bytes characters: each of
// old_zrn_arch and zrn_arch must hold whole records. A zrn_arch whose tail is
// only the start of a record is cut back to its last whole record; any other
// misfit is reported and the whole archive deleted.
void archive_size_rule(uint64_t record_bytes);

// Appends whole records (text, a multiple of record_bytes long) to zrn_arch,
// creating it, mode 0777, in one write that is on flash before this returns;
// a write that fails part way is undone. zrn_arch's size after, or -1.
int64_t archive_append(std::span<const char> text, uint64_t record_bytes);

// zrn_arch becomes old_zrn_arch, replacing the previous generation in one
// step, and a new empty zrn_arch (mode 0777) follows.
void archive_rotate();

// tmp_fast_arch made empty (mode 0777) for a new fast-archive fetch; -1 when
// it cannot be made.
int fast_arch_begin();
// Appends text to the fast archive being fetched: false when not all of it
// could be written.
bool fast_arch_append(int fd, std::span<const char> text);
// The complete fetch is put in place of fast_arch in one step; the
// descriptor is closed.
void fast_arch_commit(ArchiveFd& tmp);
