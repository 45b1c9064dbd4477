/*
 * Checks code that keeps numbered settings as index-value text lines, with a separate file for
 * each unit, by comparing exact file bytes and the values read back. Most tests put chosen content
 * in the file, call the fixture's read or write helper and look at the result, with tables pairing
 * inputs and outcomes. Paths are built from the global home, which must point into the temporary
 * root before a helper runs. The last test provokes file errors in child processes, because those
 * errors end the program.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/settings_file.h"
#include "fake_clock.h"
#include "scoped_home.h"
#include "settings_defaults.h"
#include "sim_root.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

std::string default_lines() { return zt::default_settings_lines(); }

class SettingsFile : public testing::Test {
protected:
    void SetUp() override { LogFd = nullptr; }
    void TearDown() override { LogFd = nullptr; }
    std::string file(int unit = 0) const { return home + "SETTINGS/settings" + std::to_string(unit); }
    std::string temp(int unit = 0) const { return home + "SETTINGS/temp_settings" + std::to_string(unit); }
    // The 0xABCD filling marks slots the reader left untouched, so an expected 0 in the cases
    // below proves that a 0 was really stored.
    std::vector<uint16_t> read(uint16_t first, uint16_t count, uint16_t unit = 0) const {
        std::vector<uint16_t> v(count, 0xABCD);
        SettingsReadFromFile(first, v.data(), count, unit);
        return v;
    }
    // Writing prints its commands on standard output, so that text is captured and dropped. A test
    // that checks the text must call SettingsWriteInFile itself, as Google Test allows only one
    // capture of stdout at a time.
    void write(uint16_t first, const std::vector<uint16_t>& values, uint16_t unit = 0) const {
        testing::internal::CaptureStdout();
        SettingsWriteInFile(first, values.data(), static_cast<uint16_t>(values.size()), unit);
        testing::internal::GetCapturedStdout();
    }

    // Member order matters: home_dir is built from dir.app() and, declared last, is destroyed
    // first, while the root still exists.
    zt::SimRoot dir;
    zt::ScopedHome home_dir{dir.app(), {"SETTINGS"}};
};

TEST_F(SettingsFile, MissingFileIsCreatedWithTheDefaults) {
    EXPECT_EQ(read(0, 4), (std::vector<uint16_t>{65535, 65535, 101, 5}));
    EXPECT_EQ(zt::read_file(file()), default_lines());
    EXPECT_EQ(read(50, 2, 3), (std::vector<uint16_t>{65535, 1}));
    EXPECT_EQ(zt::read_file(file(3)), default_lines());
}

struct Preparation {
    const char* what;
    std::string before;
    std::string after;
};

// The first byte decides. Nothing, a newline, a zero byte or 0xFF brings the defaults in behind
// the old content, even if a usable line follows; a digit or a blank leaves the file as it is.
TEST_F(SettingsFile, EmptyFilesGetTheDefaultsAppended) {
    const Preparation cases[] = {
        {"zero length", "", default_lines()},
        {"newline first", "\n9-9\n", "\n9-9\n" + default_lines()},
        {"zero byte first", "\0" "9-9\n"s, "\0" "9-9\n"s + default_lines()},
        {"0xFF byte first", "\xff" "9-9\n", "\xff" "9-9\n" + default_lines()},
        {"anything else first", "9-9\n", "9-9\n"},
        {"blank first", " \n", " \n"},
    };
    for (const Preparation& c : cases) {
        zt::write_file(file(), c.before);
        // The value is dropped: the read is made for its effect on the file.
        read(0, 1);
        EXPECT_EQ(zt::read_file(file()), c.after) << c.what;
    }
    // Reads find the first line that names the index.
    zt::write_file(file(), "\n9-9\n");
    // The appended defaults hold 0 at index 9, as the round-trip test shows, so a 9 can only come
    // from the earlier line.
    EXPECT_EQ(read(9, 1), std::vector<uint16_t>{9});
}

struct ReadCase {
    const char* what;
    std::string content;
    uint16_t first;
    std::vector<uint16_t> expected;
};

TEST_F(SettingsFile, ReadsInFileOrder) {
    std::string many;
    for (int i = 0; i < 100000; ++i) many += std::to_string(i) + "-" + std::to_string(i % 1000) + "\n";
    // Reading is one forward pass that looks for one index at a time. With 1-10, 0-5, 2-20 and a
    // start of 0, it passes 1-10, takes 5, then seeks 1 to the end of the file, so indices 1 and 2
    // both give 0. In the overflow case the first 29 characters hold 7- and 27 nines; the 13 nines
    // left over have no '-' and are skipped.
    const ReadCase cases[] = {
        {"run past the last line", "69-11\n70-12\n", 69, {11, 12, 0}},
        {"negative value kept modulo 65536", "4--3\n", 4, {65533}},
        {"value cut to 16 bits", "4-70000\n", 4, {70000 & 0xFFFF}},
        {"out of order: later lines not found", "1-10\n0-5\n2-20\n", 0, {5, 0, 0}},
        {"blanks before numbers", " 5- 6\n 6 -7\n", 5, {6, 7}},
        {"index then text", "7-8abc\n8x-9\n", 7, {8, 9}},
        {"sign before the index", "+5-6\n", 5, {6}},
        {"line without '-' is skipped", "12\n12-4\n", 12, {4}},
        {"no final newline", "3-1\n4-2", 3, {1, 2}},
        // Lines are taken 29 characters at a time: the rest of a long line
        // is a piece of its own, which can name an index.
        {"long line in pieces", "1-" + std::string(27, '0') + "2-7\n", 2, {7}},
        {"overflowing number saturates", "7-" + std::string(40, '9') + "\n8-9\n", 7, {65535, 9}},
        {"binary bytes", "\x01\x80\xff\n3-\x02\n4-5\n"s, 3, {0, 5}},
        {"zero byte ends a line's text", "3-\0" "99\n4-5\n"s, 3, {0, 5}},
        {"100000 lines", many, 65000, {0, 1, 2}},
    };
    for (const ReadCase& c : cases) {
        zt::write_file(file(), c.content);
        // The length of the expected list is also the count asked for.
        EXPECT_EQ(read(c.first, static_cast<uint16_t>(c.expected.size())), c.expected) << c.what;
    }
}

TEST_F(SettingsFile, ReadCountZeroLeavesTheOutputAlone) {
    zt::write_file(file(), "0-1\n");
    uint16_t guard = 0xBEEF;
    SettingsReadFromFile(0, &guard, 0, 0);
    EXPECT_EQ(guard, 0xBEEF);
}

struct WriteCase {
    const char* what;
    std::string before;
    uint16_t first;
    std::vector<uint16_t> values;
    std::string after;
};

TEST_F(SettingsFile, WritesReplaceLinesAndKeepTheRest) {
    std::string defaults_50_51 = default_lines();
    // Both the old and the new pair of lines are 14 characters long.
    defaults_50_51.replace(defaults_50_51.find("50-65535\n51-1\n"), 14, "50-7\n51-65535\n");
    // Zero bytes, a line longer than one 29-character piece and an end without newline must all
    // survive the copy unchanged.
    const std::string odd = "0-1\n\0\0\xff-\n"s + std::string(100, 'q') + "\n  -x\nzz";
    // Only the first index is searched for; the lines after it are replaced by position. Writing
    // 1, 2 from index 3 over 3-0, 9-0, 4-0 turns 9-0 into 4-2 and keeps the old 4-0. Lines are
    // never added, so values beyond the end of the file are lost.
    const WriteCase cases[] = {
        {"two lines from 50", default_lines(), 50, {7, 65535}, defaults_50_51},
        {"index with no line: unchanged", "0-1\n1-2\n", 5, {9}, "0-1\n1-2\n"},
        {"index with no line, odd bytes: unchanged", odd, 5000, {1, 2}, odd},
        {"file ends before the run", "0-1\n1-2\n", 1, {5, 6, 7}, "0-1\n1-5\n"},
        {"replaced lines' own indices ignored", "3-0\n9-0\n4-0\n", 3, {1, 2}, "3-1\n4-2\n4-0\n"},
        {"nothing to write", "3-0\n", 3, {}, "3-0\n"},
        {"last line without newline", "0-1\n1-2", 1, {3}, "0-1\n1-3\n"},
    };
    for (const WriteCase& c : cases) {
        zt::write_file(file(), c.before);
        write(c.first, c.values);
        EXPECT_EQ(zt::read_file(file()), c.after) << c.what;
        EXPECT_FALSE(zt::exists(temp())) << c.what;
    }
}

// No file exists at the start and a write adds no lines, so the write itself has to bring in the
// defaults first.
TEST_F(SettingsFile, WriteThenReadRoundTrip) {
    write(10, {1, 2, 65535});
    EXPECT_EQ(read(10, 3), (std::vector<uint16_t>{1, 2, 65535}));
    EXPECT_EQ(read(9, 1), std::vector<uint16_t>{0});
}

TEST_F(SettingsFile, WriteAnnouncesTheMoveAndLeavesMode777) {
    testing::internal::CaptureStdout();
    const uint16_t v = 4;
    SettingsWriteInFile(2, &v, 1, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Command: mv " + temp() + " " + file() + "\nCommand:  chmod 777 " + file() + "\n");
    struct stat st {};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST_F(SettingsFile, LargeFileRewrittenExactly) {
    std::string many;
    for (int i = 0; i < 100000; ++i) many += std::to_string(i) + "-" + std::to_string(i % 1000) + "\n";
    zt::write_file(file(), many);
    write(65000, {7});
    std::string expected = many;
    // The leading newline ties the match to a line start; adding 1 keeps it, and 8 is the length
    // of the replaced line.
    expected.replace(expected.find("\n65000-0\n") + 1, 8, "65000-7\n");
    EXPECT_EQ(zt::read_file(file()), expected);
}

TEST_F(SettingsFile, LongHomeDirectoryWorks) {
    zt::ScopedHome::use(zt::ScopedHome::deep(home), {"SETTINGS"});
    // Index 3 defaults to 5, so reading 42 shows that the write reached the file under the long
    // path.
    write(3, {42});
    EXPECT_EQ(read(3, 1), std::vector<uint16_t>{42});
}

// Every file error ends the program through EXIT(1): a line with the unit and
// the time in the log, a shorter one on standard output, and the settings
// file as it was.
struct Failure {
    const char* what;
    std::function<void(const std::string& settings_dir)> setup;
    bool writing;
    const char* message;
};

TEST_F(SettingsFile, FileErrorsAreFatalAndLeaveTheSettingsAlone) {
    // The fast style forks, so the child goes on with this case's prepared directory and paths;
    // the threadsafe style would run the test again from its start.
    GTEST_FLAG_SET(death_test_style, "fast");
    tm when{};
    // This is 5 March 2024, 12:30 local time: years count from 1900 and months from 0. The -1 lets
    // mktime work out daylight saving.
    when.tm_year = 124, when.tm_mon = 2, when.tm_mday = 5, when.tm_hour = 12, when.tm_min = 30, when.tm_isdst = -1;
    const time_t t = mktime(&when);
    const std::string stamp = time_text(t);
    const Failure cases[] = {
        {"settings directory missing", [](const std::string& d) { fs::remove_all(d); }, false,
         "Error opening 'settings0' file"},
        {"settings file is a directory", [](const std::string& d) {
             // The file must go first, since a directory cannot be created under a name in use.
             fs::remove(d + "/settings0");
             fs::create_directories(d + "/settings0");
         },
         false, "Error opening 'settings0' file"},
        {"temporary file cannot be made", [](const std::string& d) { fs::create_directories(d + "/temp_settings0"); },
         true, "Error opening 'temp_settings0' file"},
        // A link planted at the temporary file's name is refused, never written through.
        {"temporary file is a planted link",
         [](const std::string& d) { fs::create_symlink("/dev/full", d + "/temp_settings0"); }, true,
         "Error opening 'temp_settings0' file"},
    };
    for (const Failure& c : cases) {
        const std::string before = "0-1\n1-2\n";
        zt::write_file(file(), before);
        c.setup(home + "SETTINGS");
        // Both outputs lie outside SETTINGS, which a case may delete.
        const std::string out_file = dir.path("out"), log_file = dir.path("log");
        // The redirected stdout, the clock and LogFd change only in the child. Exit code 3 tells a
        // failed redirection from the expected 1. The reading cases may pass a null buffer because
        // the count is 0.
        EXPECT_EXIT(
            {
                zt::FakeClock clock(t);
                if (freopen(out_file.c_str(), "w", stdout) == nullptr) _exit(3);
                LogFd = fopen(log_file.c_str(), "w");
                const uint16_t v = 9;
                if (c.writing)
                    SettingsWriteInFile(1, &v, 1, 0);
                else
                    SettingsReadFromFile(1, nullptr, 0, 0);
            },
            testing::ExitedWithCode(1), "")
            << c.what;
        EXPECT_EQ(zt::read_file(out_file), std::string(c.message) + "\n") << c.what;
        EXPECT_EQ(zt::read_file(log_file), std::string(c.message) + " " + stamp + "\nFatal error. Stop... " + stamp + "\n")
            << c.what;
        // The setups of the reading cases remove the settings file, so only the writing cases have
        // one to compare.
        if (c.writing) {
            EXPECT_EQ(zt::read_file(file()), before) << c.what;
        }
        // A case can leave a directory or link where a file belongs, so the next one starts from
        // an empty SETTINGS. Links are removed without being followed.
        fs::remove_all(home + "SETTINGS");
        fs::create_directories(home + "SETTINGS");
    }
}

}  // namespace
