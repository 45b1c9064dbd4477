// The archive copy on flash, as the writer (poller), the read service (board
// process) and the export (archive process) all see it: the file names under
// ARCHIVES, their sizes, the header line and the clear-everything step. The
// three processes share these files through the file system alone.
#pragma once

#include <cstdint>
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
