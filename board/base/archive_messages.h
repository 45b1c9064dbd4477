// The job exchange between the poller and the archive process: messages of
// three bytes written at once (code, two data bytes), both ways, and the
// settings block after a confirmation.
#pragma once

#include <cstdint>

// Commands, poller to archive process.
inline constexpr uint8_t COPY_FILES_CONFIR = 2;
inline constexpr uint8_t COPY_FILES_DENIED = 5;
// Answers, archive process to poller.
inline constexpr uint8_t COPY_FILES_REQ = 1;
inline constexpr uint8_t COPY_FILES_END = 3;
inline constexpr uint8_t COPY_FILES_PROCESS = 4;

// Answer codes inside the archive process: 1, 3 and 4 send the answer of that
// code (4 with the current progress), ANSWER_FAILED sends COPY_FILES_PROCESS
// with EXPORT_FAILED; anything else sends nothing.
inline constexpr int ANSWER_FAILED = 6;
inline constexpr uint8_t EXPORT_FAILED = 104;
// The archive status once the export task has ended, after success or failure.
inline constexpr uint8_t EXPORT_ENDED = 102;

inline constexpr int MESSAGE_LEN = 3;
