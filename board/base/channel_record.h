// How a frame travels through the channel FIFO from the poller to the board
// process: as a record of its own, the frame's length in two bytes
// (big-endian) and then the frame, Modbus-shaped and CRC-sealed as before,
// put into the pipe by one write.
//
// The boundaries are the writer's, never found again in the bytes: the frames
// carry the SU's register values, which any SCADA master can write, and a
// reader that looked for frame ends by CRC could be handed a frame of the
// master's making inside a block. A write of at most PIPE_BUF bytes goes into
// a pipe whole or not at all, so the pipe only ever holds whole records, and
// a read that returns less than was asked has emptied it: it ends on a record
// boundary. That is where a reader that ever lost its place starts again.
#pragma once

#include <limits.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "rtu/frame.h"

inline constexpr int CHANNEL_LEN_BYTES = 2;
// Address, function and CRC at least; the longest frame is an SU reply of
// MAX_REPLY bytes with two bytes added (a block's first register, or the
// protocol number).
inline constexpr int CHANNEL_MIN_FRAME = 4;
inline constexpr int CHANNEL_MAX_FRAME = MAX_REPLY + 2;
inline constexpr int CHANNEL_MAX_RECORD = CHANNEL_LEN_BYTES + CHANNEL_MAX_FRAME;
static_assert(CHANNEL_MAX_RECORD <= PIPE_BUF, "a record must go into the pipe in one piece");

using ChannelRecord = std::array<uint8_t, CHANNEL_MAX_RECORD>;

// The frame's length as a record states it, before its bytes.
inline int channel_record_frame_len(const uint8_t* record) { return rtu::get_be16(record); }

// A stated length no frame of the poller's has.
inline bool channel_frame_len_fits(int len) { return len >= CHANNEL_MIN_FRAME && len <= CHANNEL_MAX_FRAME; }

// The record of a frame of len bytes, in out: its length, or 0 for a frame
// no record can carry.
inline int channel_record_make(const uint8_t* frame, int len, ChannelRecord& out) {
    if (!channel_frame_len_fits(len)) return 0;
    rtu::put_be16(out.data(), static_cast<uint16_t>(len));
    std::copy_n(frame, len, out.begin() + CHANNEL_LEN_BYTES);
    return CHANNEL_LEN_BYTES + len;
}
