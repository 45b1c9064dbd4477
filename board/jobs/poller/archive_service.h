// The archive in the poller: the archive job, which relays the archive
// process's answers and runs the writer when due, and the writer itself.
#pragma once

#include <cstdint>
#include <ctime>

#include "base/archive_files.h"
#include "jobs/poller/archive_writer.h"
#include "jobs/poller/poller_process.h"

void archive_job(Poller& poller);
inline constexpr time_t ARCHIVE_WRITER_PERIOD_S = 10;

// How long the archive job waits for the next answer while an export is in
// progress (status 1..101) before it gives the export up as failed (104).
// A healthy export is never silent this long: the stick's mount attempts come
// before it asks for the block; then a progress answer follows every percent
// (one percent of a 10 MB archive is about 100 kB, written and synced to the
// stick); its longest quiet stretches are the 3 s after the measurements and
// the 2 s + sync + 3 s at the file's end, followed by the unmount and 2 s more
// before COPY_FILES_END. A minute leaves room for a slow stick's sync and
// still gives the SU back its polling soon after an archive process that hung.
inline constexpr time_t ARCHIVE_ANSWER_LIMIT_S = 60;
