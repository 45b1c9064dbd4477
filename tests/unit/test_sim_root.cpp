// What a simulation root leaves behind when it goes.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <string>

#include "sim_root.h"

namespace {

TEST(SimRoot, TakesTheBoardsMessageQueueAlong) {
    key_t key = -1;
    std::string dir;
    {
        zt::SimRoot root;
        dir = root.dir();
        // As the board does: the key file under tmp/, then the poller's queue on it.
        zt::write_file(root.path("tmp/settings"), "");
        key = ftok(root.path("tmp/settings").c_str(), 42);
        ASSERT_NE(key, -1);
        ASSERT_GE(msgget(key, IPC_CREAT | 0666), 0);
        ASSERT_GE(msgget(key, 0), 0);
    }
    errno = 0;
    EXPECT_EQ(msgget(key, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(zt::exists(dir));
}

}  // namespace
