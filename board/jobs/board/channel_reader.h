// Reader of the channel FIFO in the board process: frames from the poller
// into the register map, and the heartbeat counter they advance.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include "jobs/board/board_process.h"

inline constexpr int CHANNEL_BUF_SIZE = 4096;
inline constexpr int CHANNEL_READ_SIZE = 1024;

// One drain of the channel FIFO into the register map.
int master_connection_job(BoardProcess& board);
// Applies one frame of len bytes (CRC included) to the register map.
void reg_maps_update(BoardProcess& board, int len, const uint8_t* frame);

// Where a drain takes its bytes from: read(2) on the non-blocking FIFO in the
// board, a scripted stream in tests. At most `max` bytes; 0 or -1 when none.
// A stand-in must be as faithful as the pipe: fewer bytes than asked only
// where the writer's records end (base/channel_record.h).
using ChannelRead = ssize_t (*)(void* ctx, uint8_t* dst, size_t max);
// Empty and ReadError: no data (the drain counts a pass without data);
// Done: every record read was applied; Dropped: bytes that were no record
// of the poller's were dropped, and reading starts again at the next record.
enum class DrainEnd { Empty, ReadError, Dropped, Done };
// Where the frames found go: reg_maps_update in the board.
using FrameSink = void (*)(BoardProcess& board, int len, const uint8_t* frame);
// The drain itself, without the reopen that the FIFO needs after an error.
DrainEnd channel_drain(BoardProcess& board, ChannelRead read_fn, void* ctx, FrameSink sink = reg_maps_update);

// The FIFO opened again by its path, after a read error.
void reopen_channel_fifo(BoardProcess& board);
// The FIFO made again if its path has gone, and opened anew: what a new
// poller writes into is then what the board reads.
void remake_channel_fifo(BoardProcess& board);
