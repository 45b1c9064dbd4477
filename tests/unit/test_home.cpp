/*
 * Checks that home_path gives the index of the last slash that follows neither a dot nor a slash,
 * or 0 when there is none.
 */
#include <gtest/gtest.h>

#include "common/home.h"

namespace {

struct HomeCase {
    const char* path;
    int expected;
};

TEST(HomePath, LastSlashNotAfterDotOrSlash) {
    // In "/opt//x" the slash at 5 follows another slash, so the one at 4 counts.
    const HomeCase cases[] = {
        {"/opt/x/zrn_board", 6},  {"zrn_board", 0},          {"./zrn_board", 0},
        {"../zrn_board", 0},      {"/zrn_board", 0},         {"/opt//x", 4},
        {"/a/b/../zrn_board", 4}, {"/a/b/c\n/d/e", 4},       {"", 0},
        {"/opt/my dir;rm -rf/'q\"/zrn_board", 22},
    };
    for (const auto& c : cases) EXPECT_EQ(home_path(c.path), c.expected) << c.path;
}

}  // namespace
