#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstring>

#include "base/board_state.h"
#include "base/ipc.h"
#include "base/process_env.h"

namespace {

TEST(BoardMessages, OnePerPassAndTheLastOneStays) {
    const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(q, 0);
    mq_id = q;
    mymsg.mtype = 1;
    memset(mymsg.mtext, 0, sizeof mymsg.mtext);

    receive_board_message();
    EXPECT_EQ(received, -1) << "nothing waiting: no wait, mymsg unchanged";
    EXPECT_EQ(mymsg.mtext[0], 0);

    for (const char* text : {"first", "second"}) {
        BoardMsg m{};
        m.mtype = 1;
        strcpy(m.mtext, text);
        ASSERT_EQ(msgsnd(q, &m, strlen(text) + 1, 0), 0);
    }
    receive_board_message();
    EXPECT_EQ(received, 6);
    EXPECT_STREQ(mymsg.mtext, "first");
    receive_board_message();
    EXPECT_STREQ(mymsg.mtext, "second");
    receive_board_message();
    EXPECT_EQ(received, -1);
    EXPECT_STREQ(mymsg.mtext, "second");

    // A message longer than the buffer is refused rather than cut or overrun.
    struct {
        long mtype;
        char mtext[MSG_TEXT_SIZE + 10];
    } bigger{};
    bigger.mtype = 1;
    memset(bigger.mtext, 'y', sizeof bigger.mtext);
    ASSERT_EQ(msgsnd(q, &bigger, sizeof bigger.mtext, 0), 0);
    receive_board_message();
    EXPECT_EQ(received, -1);
    EXPECT_STREQ(mymsg.mtext, "second");

    msgctl(q, IPC_RMID, nullptr);
    mq_id = -1;
}

}  // namespace
