// The archive as far as the poller needs it today: the clear request and the
// writer's due rule; the writer itself is in archive_writer.
// The archive process and the export come later.
#pragma once

#include <cstdint>
#include <ctime>

#include "archive_files.h"
#include "archive_writer.h"

int ArchiveDaemonStart();
void archive_job();
inline constexpr time_t ARCHIVE_WRITER_PERIOD_S = 10;
