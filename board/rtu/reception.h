// The two reception rules, apart from the lines: how the master side knows a
// reply is whole, and how the slave side finds a request among the bytes a
// SCADA line delivers. Bytes come through a read callback, so the rules run
// the same against a serial line, a scripted stream or a fuzzer's input.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "rtu/frame.h"

// At most `room` bytes into dst; 0 for the line's silence, -1 for a failure.
using ReadFn = ssize_t (*)(void* ctx, uint8_t* dst, size_t room);

// The reply rule: reads until the bytes so far show a zero CRC residue, a read
// brings nothing, or the reply grows past MAX_REPLY.
struct ReplyResult {
    int length;    // the complete reply's length, or 0
    int received;  // bytes kept (0 when nothing came or the reply was abandoned)
};
ReplyResult collect_reply(FrameBuf buf, ReadFn read_some, void* ctx);

// The request rule: the length of a CRC-valid frame (moved to the buffer's
// start when up to MAX_NOISE bytes of noise came before it, or noise after the
// end of a request of fixed form), or 0 for noise alone, overflow, failure, or
// no frame. `pause`, when given, runs between reads that left the frame open.
inline constexpr int MAX_NOISE = 3;
int scada_collect(FrameBuf buf, ReadFn read_some, void* ctx, void (*pause)() = nullptr);
