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

#include "common/unique_fd.h"

inline constexpr int HEADER_LINE_LEN = 73;
inline constexpr int FAST_BLOCK_LEN = 1020;  // 255 registers of fast archive
// The most settings registers the board carries: what the board message
// holds as text (the settings block grows to fit them). An SU that reports
// more has only these read, so that a wrong length cannot hold the poll up
// for half a minute; its export is refused, since it could not be whole.
inline constexpr int MAX_SETTINGS_REGS = 1000;
// The longest record the archive knows (1020 characters on flash).
inline constexpr int MAX_RECORD_LEN = 255;
// Why the SU's archive cannot be copied whole, for settings of n registers
// and records of r: "" when it can.
std::string archive_unfit_text(int n, int r);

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
// each step as the board always has, and then the note of their record
// length; missing files are no error.
void archive_delete();

// An archive file's descriptor, closed when it goes.
using ArchiveFd = UniqueFd;

// Opens one of the board's own archive files, never through a symlink and
// only as a regular file; something else planted at the name is removed and
// the open tried once more. -1 when there is still no file to use.
int archive_open(const std::string& path, int flags);

// The record length (in registers) the measurement archive was written
// with, as noted beside it when it began: 0 when there is no note (an
// archive kept before lengths were noted, or none at all), -1 when what
// stands there is no note of the board's.
int archive_noted_record_len();
// Whether the archive may be read as records of r registers: its note says
// r. Readers serve and export nothing of an archive of another length, nor
// of one without a note until the writer has taken it on.
bool archive_holds_records_of(int r);
// An archive without a note (kept from before lengths were noted), or with a
// note that is none of the board's, taken on as records of this length when
// it reads as such all through: noted, and from then on served. Anything else
// is left to the next fetch's size rule.
void archive_take_on(uint64_t record_bytes);

// The size rule before a fetch of records of record_bytes characters. An
// archive noted with another length is reported and deleted whatever its
// size. Otherwise each of old_zrn_arch and zrn_arch must hold whole records:
// a zrn_arch whose tail is only the start of a record is cut back to its last
// whole record; any other misfit is reported and the whole archive deleted.
// An archive without a note, or with one that is none of the board's, is kept
// only when it reads as records of this length all through, and is noted with
// it from then on.
void archive_size_rule(uint64_t record_bytes);

// Appends whole records (text, a multiple of record_bytes long) to zrn_arch,
// with their length noted first where the note says otherwise or nothing,
// creating the file, mode 0777, in one write that is on flash before this
// returns; a write that fails part way is undone. zrn_arch's size after, or -1
// when any write, fsync or close failed: the records are then cut off again,
// as records the SU must still hold (a failed fsync leaves them unknown).
int64_t archive_append(std::span<const char> text, uint64_t record_bytes);

// How many of the records in text (oldest first, record_bytes characters
// each) the archive already holds: the longest run of them, from the first,
// that equals the archive's last records, record for record, time stamp and
// values alike. Records stored and made durable whose acknowledgement never
// reached the SU (a power cut, a lost reply) are offered again, and exactly
// so: the SU's next records follow them. See the writer for why this rule
// and not a comparison of time stamps alone.
// -1 when the archive's end cannot be read (nothing may then be stored).
int64_t archive_already_held(std::span<const char> text, uint64_t record_bytes);

// zrn_arch becomes old_zrn_arch, replacing the previous generation in one
// step, and a new empty zrn_arch (mode 0777) follows. False, said once,
// when a step failed; no record is lost by that, and the next run that
// finds zrn_arch full tries again.
bool archive_rotate();

// tmp_fast_arch made empty (mode 0777) for a new fast-archive fetch; -1 when
// it cannot be made.
int fast_arch_begin();
// Appends text to the fast archive being fetched: false when not all of it
// could be written.
bool fast_arch_append(int fd, std::span<const char> text);
// The complete fetch is put in place of fast_arch in one step; the
// descriptor is closed. False, said once, when the copy is not known to be
// on flash under its name: fast_arch is then the old one, or a new one the
// next run replaces again.
bool fast_arch_commit(ArchiveFd& tmp);
