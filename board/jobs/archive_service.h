// The archive as far as the poller needs it today: the clear request, the
// writer's due rule and the settings read that finds the protocol number.
// The archive process, the export and the measurement files come later.
#pragma once

#include <cstdint>
#include <ctime>

#include "archive_files.h"

int ArchiveDaemonStart();
void archive_job();
void ArchiveServer();

// The protocol number held in the SU's settings: register 211 for types 1 and
// 2, 178 for types 3 and 4, 0 for any other type, once more registers than
// that have been read; else `previous`.
uint16_t modbus_protokol_detect(const uint8_t* settings, int regs_read, uint16_t su_type, uint16_t previous);

inline constexpr int SETTINGS_REGS_PER_REQUEST = 50;
// The most settings registers a settings block can hold: 4N + 117 bytes within
// the 4096 the archive process accepts. An SU that reports more has only these
// read, so that a wrong length cannot hold the poll up for half a minute.
inline constexpr int MAX_SETTINGS_REGS = 994;
inline constexpr time_t ARCHIVE_WRITER_PERIOD_S = 10;
