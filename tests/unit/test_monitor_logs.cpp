// Log-space housekeeping: the size as "du -h" reports it, the age of a log by
// the stamp in its name, and the check that deletes compressed logs oldest
// first, even past an entry among the logs that cannot be deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "monitor/log_space.h"
#include "scoped_root.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

constexpr time_t kStart = 1700000000;

TEST(MonitorLogs, SizeIsReadWithItsUnit) {
    const std::pair<const char*, int> cases[] = {
        {"19M\t/opt/zrn/SYS_LOGS", 19},
        {"20M\tSYS_LOGS", 20},
        {"21.5M\tSYS_LOGS", 21},
        {"900K\t/opt/zrn/SYS_LOGS", 0},
        {"900K\t/Media/SYS_LOGS", 0},  // an M in the path is no unit
        {"4.0K\tSYS_LOGS", 0},
        {"0\tSYS_LOGS", 0},
        {"1.2G\tSYS_LOGS", 1228},
        {"1,2G\tSYS_LOGS", 1228},
        {"2T\tSYS_LOGS", 2097152},
        {"3P\tSYS_LOGS", INT_MAX},
        {"99999999999999999999999M\tSYS_LOGS", INT_MAX},
        {"M\tSYS_LOGS", 0},
        {"du: cannot access 'SYS_LOGS'", 0},
        {"", 0},
    };
    for (const auto& [line, mb] : cases) EXPECT_EQ(mon::du_megabytes(line), mb) << line;
}

TEST(MonitorLogs, SizeComesFromTheFirstLineOfDu) {
    zt::ScopedRoot root;
    ASSERT_TRUE(root.bound());
    const std::string home = root.app();
    const std::string figure = root.path("du_says");
    root.add_standin("du", 0, "cat '" + figure + "'");
    const std::pair<std::string, int> cases[] = {
        {"19M\t" + home + "SYS_LOGS\n", 19},
        {"20M\t" + home + "SYS_LOGS/old\n21M\t" + home + "SYS_LOGS\n", 20},
        {"21.5M\t" + home + "SYS_LOGS\n", 21},
        {"900K\t" + home + "SYS_LOGS\n", 0},
        {"1.2G\t" + home + "SYS_LOGS\n", 1228},
        {"", 0},
        {std::string(150, '7') + "M\n", 0},  // cut at 99 characters: no unit left
    };
    for (const auto& [says, mb] : cases) {
        zt::write_file(figure, says);
        testing::internal::CaptureStdout();
        EXPECT_EQ(mon::get_logs_size(home), mb) << says;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Command:  du -h " + home + "SYS_LOGS\n");
    }
    EXPECT_EQ(root.calls("du").back(), "-h " + home + "SYS_LOGS");
    // A size larger than a pipe holds is read to its end: du is never left blocked.
    zt::write_file(figure, "25M\t" + home + "SYS_LOGS\n" + std::string(200000, 'x') + "\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(mon::get_logs_size(home), 25);
    testing::internal::GetCapturedStdout();
}

TEST(MonitorLogs, OldestLogByTheStampAfterItsFirstS) {
    struct Case {
        std::vector<std::string> names;
        int oldest;
    };
    const Case cases[] = {
        {{"cs1302151030.gz", "cs1302.gz"}, 1},
        {{"cs1302.gz", "cs1302151030.gz"}, 0},
        {{"cs2403.gz", "cs2312.gz", "cs2401.gz"}, 1},
        {{"cs2403151230.gz", "cs2403151229.gz"}, 1},
        {{"cs123456789012345.gz", "cs2403.gz"}, 1},  // stamp of 15: takes no part
        {{"cs12345678901234.gz", "cs2403.gz"}, 0},   // 14 is the most; its first 10 count
        {{"c1302.gz", "cs1401.gz"}, 1},              // no 's'
        {{"cs1302gz", "cs1401.gz"}, 1},              // no '.' after it
        {{"cs1302.gz", "cs1302.gz.1"}, 0},           // equal: the first stays
        {{"bad", "worse"}, 0},
        {{}, 0},
    };
    for (const Case& c : cases) {
        mon::Monitor monitor;
        for (size_t i = 0; i < c.names.size(); ++i)
            ASSERT_TRUE(mon::store_name(monitor.logs_file_list[i], c.names[i].c_str()));
        EXPECT_EQ(mon::get_old_arch(monitor.logs_file_list, static_cast<int>(c.names.size())), c.oldest) << (c.names.empty() ? "" : c.names[0]);
    }
}

// The du stand-in reports `base` megabytes plus one for every compressed log
// left, so that each deletion shows in the next measurement.
struct Check {
    const char* what;
    int base;
    std::vector<std::string> logs;      // files made in SYS_LOGS
    std::vector<std::string> deleted;   // rm commands' names, in order
    int du_calls;
};

std::vector<std::string> monthly_logs(int n) {
    std::vector<std::string> names;
    char name[32];
    for (int i = 0; i < n; ++i) {
        snprintf(name, sizeof name, "cs24%02d%02d%02d00.gz", 1 + i / 28, 1 + i % 28, i % 24);
        names.emplace_back(name);
    }
    return names;
}

TEST(MonitorLogs, CheckDeletesCompressedLogsOldestFirstUpToForty) {
    const std::string long_log = "cs2001" + std::string(40, 'x') + ".gz";
    const std::string hostile = "cs2201.gz;$(touch pwned)";
    std::vector<std::string> fifty = monthly_logs(50);
    std::vector<std::string> forty_oldest = fifty;
    std::sort(forty_oldest.begin(), forty_oldest.end());
    forty_oldest.resize(40);
    const Check cases[] = {
        {"over the limit",
         17,
         {"cs2303.gz", hostile, "cs2312151030.gz", "cs2304.gz", "cs2312.gz", long_log, "cs2101", "cs2102.log"},
         {hostile, "cs2202.gz", "cs2303.gz", "cs2304.gz", "cs2312.gz"},
         7},
        {"at the limit", 13, {"cs2303.gz", "cs2304.gz", "cs2305.gz", "cs2306.gz", "cs2307.gz", "cs2308.gz"}, {}, 1},
        {"nothing compressed to delete", 20, {"cs2401", "cs2402.txt"}, std::vector<std::string>(40, ""), 42},
        {"more than forty needed", 20, fifty, forty_oldest, 42},
    };
    for (const Check& c : cases) {
        zt::ScopedRoot root;
        ASSERT_TRUE(root.bound());
        zt::FakeClock clock(1700000000);
        const std::string home = root.app();
        const std::string logs = home + "SYS_LOGS/";
        fs::create_directories(logs);
        for (const std::string& n : c.logs) zt::write_file(logs + n, "log\n");
        // A link among the logs goes as a link; what it points to stays.
        const std::string outside = root.path("outside.gz");
        zt::write_file(outside, "not a log of this board\n");
        if (c.base == 17) fs::create_symlink(outside, logs + "cs2202.gz");
        root.add_standin("du", 0,
                         "n=$(ls \"$2\" | grep -c '[.]gz')\nprintf '%dM\\t%s\\n' $((" + std::to_string(c.base) +
                             " + n)) \"$2\"");

        mon::Monitor monitor;
        testing::internal::CaptureStdout();
        mon::log_space_check(monitor, home);
        const std::string out = testing::internal::GetCapturedStdout();

        std::string expected_rm;
        for (const std::string& n : c.deleted) expected_rm += "Command:  rm " + home + "SYS_LOGS/" + n + "\n";
        std::string rm_lines;
        for (size_t at = out.find("Command:  rm "); at != std::string::npos; at = out.find("Command:  rm ", at + 1))
            rm_lines += out.substr(at, out.find('\n', at) + 1 - at);
        EXPECT_EQ(rm_lines, expected_rm) << c.what;
        EXPECT_EQ(static_cast<int>(root.calls("du").size()), c.du_calls) << c.what;
        EXPECT_EQ(clock.slept_us(), 3'000'000LL * static_cast<long long>(c.deleted.size())) << c.what;
        for (const std::string& n : c.logs) {
            const bool gone = std::find(c.deleted.begin(), c.deleted.end(), n) != c.deleted.end();
            EXPECT_EQ(fs::exists(fs::symlink_status(logs + n)), !gone) << c.what << ": " << n;
        }
        EXPECT_EQ(zt::read_file(outside), "not a log of this board\n") << c.what;
        EXPECT_FALSE(fs::exists(home + "pwned") || fs::exists(logs + "pwned") || fs::exists("pwned")) << c.what;
        for (const std::string& n : c.deleted) EXPECT_FALSE(!n.empty() && fs::exists(fs::symlink_status(logs + n))) << n;
        const bool listed = !c.deleted.empty() && !c.deleted[0].empty();
        EXPECT_EQ(out.find("logs_file_list[0] = ") != std::string::npos, listed) << c.what;
    }
}

TEST(MonitorLogs, UnreadableLogDirectoryDeletesNothing) {
    zt::ScopedRoot root;
    ASSERT_TRUE(root.bound());
    zt::FakeClock clock(1700000000);
    const std::string home = root.app();
    root.add_standin("du", 0, "printf '25M\\t%s\\n' \"$2\"");
    mon::Monitor monitor;
    testing::internal::CaptureStdout();
    mon::log_space_check(monitor, home);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(zt::count_of(out, "Can't read " + home + "SYS_LOGS\n"), 40);
    EXPECT_EQ(zt::count_of(out, "Command:  rm " + home + "SYS_LOGS/\n"), 40);
    EXPECT_TRUE(fs::exists(home)) << "the directory named by the empty entry is left";
}

TEST(MonitorLogs, EntryThatCannotBeDeletedDoesNotStopTheTrim) {
    // An entry named like the oldest log that unlink refuses (a directory here)
    // must not be chosen forty times over while real logs fill the flash.
    zt::ScopedRoot root;
    ASSERT_TRUE(root.bound());
    zt::FakeClock clock(kStart);
    const std::string logs = root.app() + "SYS_LOGS/";
    fs::create_directories(logs + "cs1301.gz");
    for (const char* n : {"cs1302.gz", "cs1303.gz", "cs1304.gz"}) zt::write_file(logs + n, "log\n");
    // 19 MB of other logs plus one per compressed file still there.
    root.add_standin("du", 0,
                     "n=$(find \"$2\" -maxdepth 1 -type f -name '*.gz' | wc "
                     "-l)\nprintf '%dM\\t%s\\n' $((19 + n)) "
                     "\"$2\"");

    mon::Monitor monitor;
    testing::internal::CaptureStdout();
    mon::log_space_check(monitor, root.app());
    const std::string out = testing::internal::GetCapturedStdout();

    for (const char* n : {"cs1302.gz", "cs1303.gz", "cs1304.gz"})
        EXPECT_FALSE(fs::exists(logs + n)) << n << " was never trimmed";
    EXPECT_TRUE(fs::is_directory(logs + "cs1301.gz"));
    EXPECT_LT(root.calls("du").size(), 10u) << "the check kept retrying what it cannot delete";
}

}  // namespace
