// The poller's requests to the SU: the search, the identification poll with
// everything its reply sets off, the write of one identification word, and
// the reads of the SU's archive files. Each is one transaction.
#pragma once

#include <cstdint>

#include "jobs/poller/poller_process.h"
#include "rtu/frame.h"

// Results fixed by the board's design: 1 when the SU answered,
// 0 when it did not (not the 0-on-success of a status); the archive reads
// give the registers copied, 0 for none.
int send_find_message(Poller& poller, int address);
int send_request_holding_regs(Poller& poller);
inline int read_holding_regs(Poller& poller) { return send_request_holding_regs(poller); }
int write_message(Poller& poller, int address, uint16_t reg, uint16_t value);
int send_request_settings_regs(Poller& poller, uint16_t start, uint16_t count, uint8_t* dest);
int send_request_measurements(Poller& poller, uint32_t start, uint16_t count, uint8_t* dest);
int send_request_fast_arch(Poller& poller, uint32_t start, uint16_t count, uint8_t* dest);

// What the poll does with a reply of `len` bytes already in `reply`: stores the
// identification block, forwards it and runs the protocol reads. Split from the
// transaction so that any reply can be fed in directly. 1 or 0, as
// read_holding_regs gives them.
int handle_poll_reply(Poller& poller, FrameBuf reply, int len);
// Copies the data of a function-20 reply into dest; registers copied.
int copy_file_record_reply(std::span<const uint8_t, REPLY_BUF_SIZE> reply, int len, uint16_t count, uint8_t* dest);
