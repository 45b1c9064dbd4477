// The board message: the SU's settings as the poller's writer sends them to
// the board process over the message queue, which serves them from it.
#pragma once

inline constexpr int MSG_TEXT_SIZE = 4000;
struct BoardMsg {
    long mtype;
    char mtext[MSG_TEXT_SIZE];
};
