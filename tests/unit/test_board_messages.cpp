/*
 * Checks receive_board_message on a real private System V queue: a call takes at most one waiting
 * message into board.mymsg, without blocking, and leaves its length, or -1, in board.received. The
 * global mq_id tells the function which queue to read.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstring>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "jobs/board/archive_reader.h"
#include "jobs/board/board_process.h"

namespace {

TEST(BoardMessages, OnePerPassAndTheLastOneStays) {
    BoardProcess board;
    const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(q, 0);
    mq_id = q;
    board.mymsg.mtype = 1;
    memset(board.mymsg.mtext, 0, sizeof board.mymsg.mtext);

    receive_board_message(board);
    EXPECT_EQ(board.received, -1) << "nothing waiting: no wait, mymsg unchanged";
    EXPECT_EQ(board.mymsg.mtext[0], 0);

    for (const char* text : {"first", "second"}) {
        BoardMsg m{};
        m.mtype = 1;
        strcpy(m.mtext, text);
        // The terminating zero is sent too, so "first" arrives as 6 bytes.
        ASSERT_EQ(msgsnd(q, &m, strlen(text) + 1, 0), 0);
    }
    receive_board_message(board);
    EXPECT_EQ(board.received, 6);
    EXPECT_STREQ(board.mymsg.mtext, "first");
    receive_board_message(board);
    EXPECT_STREQ(board.mymsg.mtext, "second");
    receive_board_message(board);
    EXPECT_EQ(board.received, -1);
    EXPECT_STREQ(board.mymsg.mtext, "second");

    // A message longer than the buffer is refused rather than cut or overrun.
    struct {
        long mtype;
        char mtext[MSG_TEXT_SIZE + 10];
    } bigger{};
    bigger.mtype = 1;
    memset(bigger.mtext, 'y', sizeof bigger.mtext);
    ASSERT_EQ(msgsnd(q, &bigger, sizeof bigger.mtext, 0), 0);
    receive_board_message(board);
    EXPECT_EQ(board.received, -1);
    EXPECT_STREQ(board.mymsg.mtext, "second");

    // System V queues outlive the process, so without the removal each run would leave one behind.
    msgctl(q, IPC_RMID, nullptr);
    mq_id = -1;
}

}  // namespace
