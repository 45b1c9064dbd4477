// The archive process's export file: what goes onto a mounted stick, in six
// sections, with its progress told to the poller as it is written.
//   1  the settings block from byte 42: header line, settings text, ".:"
//   2  the measurement text: the newest part of old_zrn_arch, then zrn_arch
//   3  "." after the measurements, and ":" when a fast archive follows
//   4  the fast archive text (SU types that keep one)
//   5  "." after the fast archive
//   6  "." closing the file
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "jobs/archive/archive_process.h"

enum class ExportSection { Settings = 1, Measurements, MeasurementsEnd, FastArchive, FastArchiveEnd, Closing };

// The export task: 3 (COPY_FILES_END) after an attempted export, 0 when the
// stick had been served already. Results fixed by the board's design.
int copy_arch_task(ArchiveProcess& a);
// What one export came to: the file, the records and bytes the stick took,
// and why it failed ("" for a success).
struct ExportOutcome {
    std::string file;
    uint64_t records = 0;
    uint64_t bytes = 0;
    std::string why;
};
// Writes the export file into the directory dir_fd (the well's directory on
// the stick); -1 for a directory that could not be opened.
ExportOutcome create_arch_file(ArchiveProcess& a, int dir_fd);

// The export file's name for the SU type and the clock words of the
// identification block (as in DataRegs), e.g. "CY_VEL02M_05-03-2024_14-07.arh".
std::string export_file_name(uint16_t su_type, uint16_t year, uint16_t month_day, uint16_t hour, uint16_t min_sec);

// Measurement characters exported: zrn_arch alone, or with an old generation
// the newest ROTATION_SIZE characters rounded up to whole records.
uint64_t export_measurement_len(uint64_t old_size, uint64_t cur_size, uint16_t record_len);
