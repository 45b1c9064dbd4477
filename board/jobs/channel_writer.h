// The poller's end of the channel FIFO: SU replies passed on as frames, and
// the frames that set the board's connection and archive-status words.
#pragma once

#include <cstdint>

// One frame, one write; a failed write reopens the FIFO. 0 or -1.
int write_channel_frame(const uint8_t* frame, int len);
// Run after every frame written whole: the system's sync. Tests count it.
extern void (*frame_sync)();

int send_status_message(uint8_t state);
int send_arch_status_message(uint8_t status);
