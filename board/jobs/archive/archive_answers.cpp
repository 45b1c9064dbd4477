#include "jobs/archive/archive_answers.h"

#include <unistd.h>

#include <array>

#include "jobs/archive/archive_process.h"

void send_archive_job_answer(ArchiveProcess& a, int answer_code) {
    std::array<uint8_t, MESSAGE_LEN> msg{};
    switch (answer_code) {
        case COPY_FILES_REQ:
        case COPY_FILES_END: msg[0] = static_cast<uint8_t>(answer_code); break;
        case COPY_FILES_PROCESS: msg = {COPY_FILES_PROCESS, a.copy_files_process, 0}; break;
        case ANSWER_FAILED: msg = {COPY_FILES_PROCESS, EXPORT_FAILED, 0}; break;
        default: return;
    }
    // Far below the pipe's atomic size: the poller reads it whole. An answer
    // that cannot be written is lost; the poller's bound on silence covers it.
    const ssize_t written = write(a.answers_fd, msg.data(), msg.size());
    (void)written;
}
