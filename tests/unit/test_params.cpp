/*
 * Writes settings text to SETTINGS/PARAMS.cng under a temporary home directory, runs
 * GetZRN01ParamsConfFile on it and checks both its result and the number it leaves in its
 * argument. The fixture supplies the directory and write(), and one table of texts covers the
 * parsing rules. Two further tests cover a missing file and a very long home path. The file's path
 * is built from the global home, so home has to be in place before write() is called.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/params_file.h"
#include "base/process_env.h"
#include "scoped_home.h"
#include "sim_root.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Differs from 0 and 1, the two values a found entry gives, so a 7 after the call shows that the
// argument was left alone.
constexpr int32_t UNTOUCHED = 7;  // time_type before each case, to see whether it was set

class ParamsFile : public testing::Test {
protected:
    void SetUp() override { time_type_ = UNTOUCHED; }
    void write(const std::string& text) const { zt::write_file(home + "SETTINGS/PARAMS.cng", text); }

    zt::SimRoot dir;
    // Built from dir.app(), so it must stay declared after dir: members are initialised in order
    // of declaration.
    zt::ScopedHome home_dir{dir.app(), {"SETTINGS"}};
    int32_t time_type_ = UNTOUCHED;  // the board process's clock source
};

struct ParamsCase {
    const char* what;
    std::string text;
    int result;
    int32_t time_type;
};

// The rows pin these rules: blanks are dropped anywhere, a '#' swallows text up to and including
// the newline, and key and value are compared by their beginnings. So "ti#note\nme2" reads as
// "time2" and gives 1, while a matching key with another value gives 0. Without a matching key the
// result is -1.
TEST_F(ParamsFile, EntriesAsTheOperatorWritesThem) {
    const std::string long_line(100000, 'k');
    std::string many_lines;
    for (int i = 0; i < 100000; ++i) many_lines += "key" + std::to_string(i) + "=v\n";
    const ParamsCase cases[] = {
        {"blanks dropped", "time_type = time2\n", 0, 1},
        {"time1", "time_type=time1\n", 0, 0},
        {"other value", "time_type=time3\n", 0, 0},
        {"empty value", "time_type=\n", 0, 0},
        {"no '=' is all key", "time_type\n", 0, 0},
        {"comment line", "# time_type=time2\ntime_type=time1\n", 0, 0},
        {"first entry wins", "time_type=time2\ntime_type=time1\n", 0, 1},
        {"first entry wins, other order", "time_type=time1\ntime_type=time2\n", 0, 0},
        {"last line without newline", "a=b\ntime_type=time2", 0, 1},
        {"blanks inside words", " ti me_t ype=ti me2 \n", 0, 1},
        {"key prefix", "time_type_extra=time2\n", 0, 1},
        {"value prefix", "time_type=time2 and more\n", 0, 1},
        {"further '=' belong to the value", "time_type==time2\n", 0, 0},
        {"comment joins the next line to the value", "time_type=ti#note\nme2\n", 0, 1},
        {"comment to end of file", "time_type=time2#", 0, 1},
        {"zero byte ends an entry", "x=y\0time_type=time2"s, 0, 1},
        {"carriage return stays in the value", "time_type=time2\r\n", 0, 1},
        {"tab is not a blank", "\ttime_type=time2\n", -1, UNTOUCHED},
        {"shorter key", "time_typ=time2\n", -1, UNTOUCHED},
        {"case matters", "TIME_TYPE=time2\n", -1, UNTOUCHED},
        {"empty file", "", -1, UNTOUCHED},
        {"only blank lines", "\n\n   \n", -1, UNTOUCHED},
        {"commented out", "#time_type=time2", -1, UNTOUCHED},
        {"binary bytes", "\xff\xfe=\x01\n\x80time_type=time2\n", -1, UNTOUCHED},
        {"binary then entry", "\xff\xfe=\x01\ntime_type=time2\n", 0, 1},
        {"100000-character line first", long_line + "\ntime_type=time2\n", 0, 1},
        {"overlong key keeps its beginning", "time_type" + long_line + "=time2\n", 0, 1},
        {"overlong value keeps its beginning", "time_type=time2" + long_line + "\n", 0, 1},
        {"overlong value, other beginning", "time_type=" + long_line + "time2\n", 0, 0},
        {"100000 lines before the entry", many_lines + "time_type=time2\n", 0, 1},
        {"100000 lines and no entry", many_lines, -1, UNTOUCHED},
    };
    for (const ParamsCase& c : cases) {
        write(c.text);
        // Set back for each row, or a 0 or 1 left by the row before could pass for a fresh result.
        time_type_ = UNTOUCHED;
        EXPECT_EQ(GetZRN01ParamsConfFile(time_type_), c.result) << c.what;
        EXPECT_EQ(time_type_, c.time_type) << c.what;
    }
}

TEST_F(ParamsFile, MissingFileIsReportedWithItsPath) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetZRN01ParamsConfFile(time_type_), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(time_type_, UNTOUCHED);
    EXPECT_EQ(err, "Error opening file: No such file or directory\n");
    EXPECT_EQ(out, home + "SETTINGS/PARAMS.cng\n");
}

TEST_F(ParamsFile, LongHomeDirectoryWorks) {
    // Must come before write(), which reads home at the moment it is called.
    zt::ScopedHome::use(zt::ScopedHome::deep(home), {"SETTINGS"});
    write("time_type=time2\n");
    EXPECT_EQ(GetZRN01ParamsConfFile(time_type_), 0);
    EXPECT_EQ(time_type_, 1);
}

}  // namespace
