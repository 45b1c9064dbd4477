// The archive process's answers to the poller, the export's progress among
// them.
#pragma once

#include <cstdint>

#include "base/archive_messages.h"

struct ArchiveProcess;
// Writes the answer for an answer code, or nothing for a code without one.
void send_archive_job_answer(ArchiveProcess& a, int answer_code);
