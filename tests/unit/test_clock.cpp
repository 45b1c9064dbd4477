#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "jobs/board/board_process.h"
#include "base/clock_setting.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "scoped_home.h"
#include "scoped_root.h"

namespace fs = std::filesystem;

namespace {

// Every "date" goes to a stand-in that records its arguments and their count,
// and only while the platform is verifiably bound to the test's own root.
class ClockSetting : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.bound());
        // The argument count has a log of its own because an empty line in the plain log could
        // mean no argument or one empty argument; the blank line case below needs "0" there.
        root.add_standin("date", 0, "echo $# >> '" + root.path("calls/date_argc") + "'");
        saved_regs_ = DataRegs;
        const char* tz = getenv("TZ");
        // An unset TZ and an empty one are different states, so this flag is kept beside the text.
        // The text is copied because a later setenv may invalidate the pointer from getenv.
        had_tz_ = tz != nullptr;
        if (had_tz_) saved_tz_ = tz;
    }
    void TearDown() override {
        DataRegs = saved_regs_;
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps its own copy of the zone; without this call it could go on using the
        // MSK-0 that set_time_and_date leaves in TZ.
        tzset();
    }
    std::vector<std::string> date_calls() const { return root.calls("date"); }
    std::vector<std::string> date_argc() const { return root.calls("date_argc"); }
    std::string date_file() const { return home + "SETTINGS/current_time"; }

    zt::ScopedRoot root;
    // Members are built in order of declaration, so root must stay above this line, which already
    // uses root.app().
    zt::ScopedHome home_dir{root.app(), {"SETTINGS"}};
    std::array<uint16_t, DATA_WORDS> saved_regs_{};
    bool had_tz_ = false;
    std::string saved_tz_;
};

// Month and day share one word, high byte first, and so do minute and second. With year 7, 0x0309,
// hour 0 and 0x051E the parts are 03, 09, 00, 05, 2007 and 30, which makes the argument
// 030900052007.30. The call also writes the year word back reduced to two digits: 2013 becomes 13
// and 100 becomes 0.
struct SuClock {
    uint16_t year, month_day, hour, minute_second;
    const char* arg;
    uint16_t year_after;
};

TEST_F(ClockSetting, FromTheSuClockWords) {
    const SuClock cases[] = {
        {7, 0x0309, 0, 0x051E, "030900052007.30", 7},
        {2013, 0x0C1F, 23, 0x3B3A, "123123592013.58", 13},
        {100, 0x0101, 1, 0x0100, "010101012000.00", 0},
    };
    size_t n = 0;
    for (const SuClock& c : cases) {
        DataRegs[DW_SU_YEAR] = c.year;
        DataRegs[DW_SU_MONTH_DAY] = c.month_day;
        DataRegs[DW_SU_HOUR] = c.hour;
        DataRegs[DW_SU_MIN_SEC] = c.minute_second;
        // An ASSERT, so that a lost binding ends the test before the next call could reach the
        // machine's real date.
        ASSERT_TRUE(root.bound());
        testing::internal::CaptureStdout();
        set_time_and_date();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("Command: MSK-0\nCommand: date ") + c.arg + "\n");
        EXPECT_EQ(DataRegs[DW_SU_YEAR], c.year_after) << c.arg;
        // An ASSERT again, since back() on an empty vector below would be undefined.
        ASSERT_EQ(date_calls().size(), ++n);
        EXPECT_EQ(date_calls().back(), c.arg);
        EXPECT_EQ(date_argc().back(), "1");
        ASSERT_NE(getenv("TZ"), nullptr);
        EXPECT_STREQ(getenv("TZ"), "MSK-0");
    }
}

// The content serves twice, as the input and as what the file must still hold afterwards. For a
// missing file it is empty because the call creates an empty one.
struct DateFile {
    const char* what;
    bool exists;
    std::string content;
    std::string arg;   // as the stand-in recorded it
    const char* argc;  // argument count date got
    std::string out;
};

TEST_F(ClockSetting, ApproximatelyFromTheDateFile) {
    const std::string fallback_out = "*********** NEW DATE1: date 030303032013.03Command:  date 030303032013.03\n";
    const std::string nines(300, '9');
    const std::string first99 = nines.substr(0, 99);
    // The printed text keeps the line as read, with its blanks and line end, so most NEW DATE2
    // rows end in two newlines. The argument is trimmed: "  120112002014 \r\n" reaches date as
    // 120112002014.
    const DateFile cases[] = {
        {"missing file", false, "", "030303032013.03", "1", fallback_out},
        {"empty file", true, "", "030303032013.03", "1", fallback_out},
        {"a date", true, "120112002014\n", "120112002014", "1",
         "*********** NEW DATE2: date 120112002014\nCommand:  date 120112002014\n\n"},
        {"only the first line", true, "01010000\n02020000\n", "01010000", "1",
         "*********** NEW DATE2: date 01010000\nCommand:  date 01010000\n\n"},
        {"blanks around", true, "  120112002014 \r\n", "120112002014", "1",
         "*********** NEW DATE2: date   120112002014 \r\nCommand:  date   120112002014 \r\n\n"},
        // Anything but the setting form is refused, and the fallback date set.
        {"shell text refused", true, "0101 ; touch pwned $(touch pwned2)\n", "030303032013.03", "1",
         "Wrong date in 'current_time': 0101 ; touch pwned $(touch pwned2)\n" + fallback_out},
        {"an option refused", true, "-f/etc/shadow\n", "030303032013.03", "1",
         "Wrong date in 'current_time': -f/etc/shadow\n" + fallback_out},
        {"blank line: bare date", true, "\n", "", "0", "*********** NEW DATE2: date \nCommand:  date \n\n"},
        {"a date with century and seconds", true, "120112002014.30\n", "120112002014.30", "1",
         "*********** NEW DATE2: date 120112002014.30\nCommand:  date 120112002014.30\n\n"},
        {"line cut at 99 characters, then refused", true, nines + "\n", "030303032013.03", "1",
         "Wrong date in 'current_time': " + first99 + "\n" + fallback_out},
    };
    size_t n = 0;
    std::string refusal;
    for (const DateFile& c : cases) {
        // Clears the file of the row before; removing one that does not exist is no error.
        fs::remove(date_file());
        if (c.exists) zt::write_file(date_file(), c.content);
        ASSERT_TRUE(root.bound());
        testing::internal::CaptureStdout();
        EXPECT_EQ(set_time_and_date_approximately(refusal), 0) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.what;
        ASSERT_EQ(date_calls().size(), ++n) << c.what;
        EXPECT_EQ(date_calls().back(), c.arg) << c.what;
        EXPECT_EQ(date_argc().back(), c.argc) << c.what;
        // The date file is never written, only created when missing.
        EXPECT_EQ(zt::read_file(date_file()), c.content) << c.what;
    }
    // Had the refused text passed through a shell, touch would have left these files in the
    // working directory or the app directory.
    EXPECT_FALSE(zt::exists("pwned") || zt::exists("pwned2") || zt::exists(root.app() + "pwned"));
}

TEST_F(ClockSetting, SuClockWordsThatAreNoTimeNeverReachDate) {
    struct Words {
        uint16_t year, month_day, hour, minute_second;
    };
    const Words cases[] = {
        {24, 0x0005, 12, 0x1E00},   // month 0: an SU whose clock was reset
        {24, 0x0300, 12, 0x1E00},   // day 0
        {24, 0x0D05, 12, 0x1E00},   // month 13
        {23, 0x021D, 12, 0x1E00},   // 29 February of a common year
        {24, 0x0431, 12, 0x1E00},   // 31 April
        {24, 0x0305, 24, 0x1E00},   // hour 24
        {24, 0x0305, 12, 0x3C00},   // minute 60
        {24, 0x0305, 12, 0x1E3C},   // second 60
        {65535, 0x0C1F, 123, 0xFFFF},
    };
    for (const Words& w : cases) {
        DataRegs[DW_SU_YEAR] = w.year;
        DataRegs[DW_SU_MONTH_DAY] = w.month_day;
        DataRegs[DW_SU_HOUR] = w.hour;
        DataRegs[DW_SU_MIN_SEC] = w.minute_second;
        // The validity check takes a two-digit year, so the word is reduced first: 65535 gives 35.
        EXPECT_FALSE(su_clock_valid(w.year % 100, w.month_day, w.hour, w.minute_second)) << w.month_day;
        testing::internal::CaptureStdout();
        set_time_and_date();
        // The text is dropped, but the capture has to be ended, because googletest allows only one
        // at a time.
        testing::internal::GetCapturedStdout();
    }
    EXPECT_TRUE(date_calls().empty());
    // The accepted side of the limits: 0x021D is day 29 of month 2 in a leap year, and 23 with
    // 0x3B3B is 23:59:59.
    EXPECT_TRUE(su_clock_valid(24, 0x021D, 23, 0x3B3B)) << "29 February 2024";
}

TEST_F(ClockSetting, UnopenableDateFileSetsNothing) {
    // Without its directory the file can be neither opened nor created. Unlike an empty file, this
    // does not lead to the fallback date.
    fs::remove_all(home + "SETTINGS");
    std::string refusal;
    testing::internal::CaptureStdout();
    EXPECT_EQ(set_time_and_date_approximately(refusal), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can not open file 'current_time'");
    EXPECT_TRUE(date_calls().empty());
}

TEST_F(ClockSetting, LongHomeDirectoryWorks) {
    zt::ScopedHome::use(zt::ScopedHome::deep(home), {"SETTINGS"});
    // date_file() is put together from home at each call, so it has to be asked after the switch
    // above.
    zt::write_file(date_file(), "03030303\n");
    std::string refusal;
    testing::internal::CaptureStdout();
    EXPECT_EQ(set_time_and_date_approximately(refusal), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(date_calls(), std::vector<std::string>{"03030303"});
}

TEST_F(ClockSetting, WithoutAStandInDateIsNeverRun) {
    // With no program to find, the command is still announced and only then reported as not run,
    // hence the order of the expected lines.
    fs::remove(root.path("bin/date"));
    DataRegs[DW_SU_YEAR] = 24;
    DataRegs[DW_SU_MONTH_DAY] = 0x0305;
    DataRegs[DW_SU_HOUR] = 12;
    DataRegs[DW_SU_MIN_SEC] = 0x1E00;
    ASSERT_TRUE(root.bound());
    testing::internal::CaptureStdout();
    set_time_and_date();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Command: MSK-0\nCommand: date 030512302024.00\nCommand not run: date\n");
}

}  // namespace
