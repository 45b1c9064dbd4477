// The poller's end of the channel FIFO: SU replies passed on as frames, and
// the frames that set the board's connection and archive-status words.
#pragma once

#include <cstdint>
#include <ctime>
#include "jobs/poller/poller_process.h"

// One frame, one write; a failed write reopens the FIFO. False when the frame
// did not go.
bool write_channel_frame(Poller& poller, const uint8_t* frame, int len);
// The poller's seams.frame_written is told of every frame written whole;
// nothing by default. A FIFO keeps nothing on disk: the frame is in the pipe
// when write returns, so no frame asks for a sync, which would only write back
// the whole system's dirty pages onto flash several times a second. Tests
// count and time frames there.

// 0 when the frame was written, -1 when not: results fixed by the board's design.
int send_status_message(Poller& poller, uint8_t state);
int send_arch_status_message(Poller& poller, uint8_t status);

// While it polls an SU the poller is never silent for longer than this, so
// that the board can take silence for a stuck poller. Polls send frames every
// fraction of a second; a writer run or an export sends none for long
// stretches, and then the archive status is repeated.
inline constexpr time_t CHANNEL_KEEPALIVE_S = 5;
// Called between the steps of those stretches: repeats the archive status,
// as it stands, when the poller polls an SU and has written no frame for
// CHANNEL_KEEPALIVE_S. Nothing on the board changes but the activity counter.
void channel_keepalive(Poller& poller);
