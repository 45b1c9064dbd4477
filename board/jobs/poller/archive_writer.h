// The archive writer: one run, inside the poller, brings the board's copy of
// the SU's archives up to date: the settings (as the settings block and the
// board message), the new measurement records, oldest first, and the fast
// archive of the SU types that keep one.
#pragma once

#include <cstdint>

#include "base/archive_files.h"
#include "jobs/poller/poller_process.h"

inline constexpr int SETTINGS_REGS_PER_REQUEST = 50;
// Records taken in one run: the oldest of the new ones when the SU reports more.
inline constexpr int MAX_RECORDS_PER_RUN = 100;
inline constexpr int FAST_REGS_PER_REQUEST = 100;
// The fast-archive reads carry a 16-bit start: no more registers than that
// reaches are fetched, so an SU reporting an absurd length cannot hold the
// poller (and polling) for hours re-reading the same addresses.
inline constexpr uint32_t MAX_FAST_ARCH_REGS = 65536;

void ArchiveServer(Poller& poller);

// The protocol number held in the SU's settings: register 211 for types 1 and
// 2, 178 for types 3 and 4, 0 for any other type, once more registers than
// that have been read; else `previous`.
uint16_t modbus_protokol_detect(const uint8_t* settings, int regs_read, uint16_t su_type, uint16_t previous);

// n big-endian registers as 4n lower-case hexadecimal characters followed by
// ".:" (usbTRANSFORM) or alone (usbTRANSFORM2); the characters written, no
// terminating zero.
int usbTRANSFORM(const uint8_t* regs, char* text, int n);
int usbTRANSFORM2(const uint8_t* regs, char* text, int n);

// count fetched records of r registers each, as text, appended to zrn_arch
// but for those the archive already ends with (offered again after their
// acknowledgement was lost): its size after, or -1 when they could not be stored.
int64_t store_records(Poller& poller, const uint8_t* records, int count, int r);
