// Which program file the supervisor runs: versions compared as numbers, the
// fixed lists kept within their bounds, and the command line's choice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "monitor/program_choice.h"
#include "monitor/startup.h"
#include "scoped_root.h"

namespace fs = std::filesystem;

namespace {

// Blanks the whole list first, since one Monitor serves many cases and names from a longer one
// would remain. store_name reports a name that does not fit; the ASSERT then leaves this helper,
// not the test. names must not outnumber the list's entries.
void fill_file_list(mon::FileList& file_list, const std::vector<std::string>& names) {
    for (auto& n : file_list) n.fill('\0');
    for (size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(mon::store_name(file_list[i], names[i].c_str())) << names[i];
}

// Runs the test from `dir` and goes back where it was.
class InDirectory {
public:
    // The working directory belongs to the whole process, so it is saved before the change and put
    // back by the destructor, even when an ASSERT ends the test early.
    explicit InDirectory(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(old_); }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    fs::path old_;
};

// Text may stand before the prefix zrn_board_, but the third number must end the name:
// old_zrn_board_2.0.0 gives 2, 0, 0, while a .bak suffix gives no version. A number too large for
// 64 bits becomes UINT64_MAX instead of wrapping round.
TEST(MonitorChoice, VersionsAreThreeNumbersAfterThePrefix) {
    struct Case {
        const char* name;
        bool has;
        mon::SoftVersion v;
    };
    const Case cases[] = {
        {"zrn_board_1.2.3", true, {1, 2, 3}},
        {"zrn_board_1.10.0", true, {1, 10, 0}},
        {"zrn_board_0.0.12.bak", false, {}},  // set aside, not a version
        {"old_zrn_board_2.0.0", true, {2, 0, 0}},
        {"zrn_board_99999999999999999999999.1.0", true, {UINT64_MAX, 1, 0}},
        {"zrn_board_", false, {}},
        {"zrn_board_1.2", false, {}},
        {"zrn_board_1..2", false, {}},
        {"zrn_board_v1.2.3", false, {}},
        {"zrn_board_new", false, {}},
        {"zrn_board1.2.3", false, {}},
    };
    for (const Case& c : cases) {
        const auto v = mon::soft_version(c.name);
        ASSERT_EQ(v.has_value(), c.has) << c.name;
        if (c.has) {
            EXPECT_EQ(*v, c.v) << c.name;
        }
    }
}

// The result is an index into the list, not a version. 1.10.0 beats 1.2.3 because 10 > 2, though
// as text it would sort first. If no name has a version, the result is index 0.
TEST(MonitorChoice, NewestVersionWinsFieldByFieldAsNumbers) {
    struct Case {
        std::vector<std::string> names;
        int newest;
    };
    const Case cases[] = {
        {{"zrn_board_1.2.3", "zrn_board_1.10.0"}, 1},
        {{"zrn_board_1.10.0", "zrn_board_1.2.3"}, 0},
        {{"zrn_board_1.2.10", "zrn_board_1.2.9"}, 0},
        {{"zrn_board_1.9.9", "zrn_board_2.0.0", "zrn_board_1.99.99"}, 1},
        {{"zrn_board_1.0.12", "zrn_board_1.0.12.old", "zrn_board_1.0.11"}, 0},  // equal: the first stays
        {{"zrn_board_new", "zrn_board_0.0.1"}, 1},                               // no version: oldest of all
        {{"zrn_board_0.0.1", "zrn_board_new"}, 0},
        {{"zrn_board_x", "zrn_board_y"}, 0},
        {{"zrn_board_1.0.0"}, 0},
    };
    mon::Monitor monitor;
    for (const Case& c : cases) {
        fill_file_list(monitor.file_list, c.names);
        EXPECT_EQ(mon::get_last_soft_vers(monitor.file_list, static_cast<int>(c.names.size())), c.newest)
            << c.names.front();
    }
    // With a count of 1 the newer name in slot 1 is out of sight. A count of 0 also gives 0, so
    // the result alone does not tell whether there was a file.
    fill_file_list(monitor.file_list, {"zrn_board_1.0.0", "zrn_board_2.0.0"});
    EXPECT_EQ(mon::get_last_soft_vers(monitor.file_list, 1), 0) << "only the counted names take part";
    EXPECT_EQ(mon::get_last_soft_vers(monitor.file_list, 0), 0);
    EXPECT_EQ(mon::get_last_soft_vers(monitor.file_list, 1000), 1) << "a count beyond the list stops at its end";
}

// A program file as installed: executable.
void write_program(const std::string& path) {
    zt::write_file(path, "");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Twenty-five names fit the pattern. The order in which the directory is read decides which twenty
// are listed, so the test checks that they are whole, existing and distinct, not which they are.
TEST(MonitorChoice, FileListHoldsTwentyWholeNamesAtMost) {
    zt::ScopedRoot root;
    const std::string home = root.app();
    for (int i = 0; i < 25; ++i) write_program(home + "zrn_board_1.0." + std::to_string(i));
    const std::string too_long = "zrn_board_9.9.9" + std::string(30, 'z');  // 45 characters
    write_program(home + too_long);
    for (const char* other : {"zrn_monitor", "notes.txt", "zrn_boardX"}) write_program(home + other);

    mon::Monitor monitor;
    ASSERT_EQ(mon::get_file_list(monitor.file_list, home), 20);
    std::set<std::string> seen;
    for (const auto& entry : monitor.file_list) {
        // The terminator must lie inside the entry before data() is read as a C string on the next
        // line.
        ASSERT_NE(memchr(entry.data(), '\0', entry.size()), nullptr);
        const std::string name = entry.data();
        EXPECT_EQ(name.rfind("zrn_board_1.0.", 0), 0u) << name;
        EXPECT_TRUE(fs::exists(home + name)) << name;
        seen.insert(name);
    }
    EXPECT_EQ(seen.size(), 20u);

    // With room to spare the long name is still left out rather than cut.
    fs::remove_all(home);
    fs::create_directories(home);
    for (const std::string& n : {std::string("zrn_board_1.0.1"), too_long, std::string("zrn_board_1.2.0")}) write_program(home + n);
    const int count = mon::get_file_list(monitor.file_list, home);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(monitor.file_list[static_cast<size_t>(mon::get_last_soft_vers(monitor.file_list, count))].data(),
                 "zrn_board_1.2.0");

    testing::internal::CaptureStdout();
    EXPECT_EQ(mon::get_file_list(monitor.file_list, home + "missing/"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't read " + home + "missing/\n");
}

// Programs are started from home, while the test itself runs in work. A single argument other than
// -d names a file that must be in home; otherwise the newest version there is taken.
TEST(MonitorChoice, CommandLineNamesTheFileOrTheNewestIsTaken) {
    zt::ScopedRoot root;
    const std::string home = root.app();
    const std::string work = root.path("work");
    fs::create_directories(work);
    for (const char* n : {"zrn_board_1.0.12", "zrn_board_1.10.0", "zrn_board_1.2.3"}) write_program(home + n);
    // The space, quotes and $( ) must pass through as plain characters of the name. With text
    // after 2.0.0 it has no version, so 1.10.0 still wins as the newest.
    const std::string named = "zrn_board_2.0.0 ';\"$(touch x)";
    const std::string long_arg = "zrn_board_" + std::string(30, '7');  // 40 characters
    for (const std::string& n : {named, long_arg}) write_program(work + "/" + n);
    // Where the supervisor starts it from: beside itself.
    write_program(home + named);
    // Named files it could never start: not executable, or no file at all.
    zt::write_file(work + "/zrn_board_3.0.0", "");
    // Present in home too, so the missing execute permission is what rules it out. It must not win
    // the newest choice either, where 3.0.0 would beat 1.10.0.
    zt::write_file(home + "zrn_board_3.0.0", "");
    write_program(work + "/zrn_board_4.0.0");

    struct Case {
        std::vector<std::string> args;
        std::string home;
        mon::Choice choice;
        std::string program;
        std::string out;
    };
    const Case cases[] = {
        {{"zrn_monitor"}, home, mon::Choice::Newest, "zrn_board_1.10.0", ""},
        {{"zrn_monitor", "-d"}, home, mon::Choice::Newest, "zrn_board_1.10.0", ""},
        {{"zrn_monitor", "zrn_board_1.0.12", "extra"}, home, mon::Choice::Newest, "zrn_board_1.10.0", ""},
        {{"zrn_monitor", named}, home, mon::Choice::Named, named, ""},
        // Only part of a name in the working directory: no file of that name to start.
        {{"zrn_monitor", "zrn_board_2"}, home, mon::Choice::Nothing, "", "Can't find file zrn_board_2\n"},
        {{"zrn_monitor", "zrn_board_3.0.0"}, home, mon::Choice::Nothing, "", "Can't find file zrn_board_3.0.0\n"},
        // In the working directory only, not where it would be started from.
        {{"zrn_monitor", "zrn_board_4.0.0"}, home, mon::Choice::Nothing, "", "Can't find file zrn_board_4.0.0\n"},
        {{"zrn_monitor", "zrn_board_1.0.12"}, home, mon::Choice::Nothing, "", "Can't find file zrn_board_1.0.12\n"},
        {{"zrn_monitor", "../app/zrn_board_1.0.12"}, home, mon::Choice::Nothing, "", "Can't find file ../app/zrn_board_1.0.12\n"},
        {{"zrn_monitor", long_arg}, home, mon::Choice::Nothing, "", "Can't find file " + long_arg + "\n"},
        {{"zrn_monitor"}, work + "/empty/", mon::Choice::Nothing, "", "Can't read " + work + "/empty/\nCan't find files 'zrn_board'\n"},
        {{"zrn_monitor"}, "", mon::Choice::Newest, "zrn_board_4.0.0", ""},  // the working directory
    };
    // Declared after root, so the test has left work before root is destroyed. It also makes the
    // empty home of the last case mean work.
    InDirectory in(work);
    for (const Case& c : cases) {
        std::vector<const char*> argv;
        // The pointers lead into c.args, which outlives the call. No null pointer ends the array,
        // so choose_program has to go by the count.
        for (const auto& a : c.args) argv.push_back(a.c_str());
        mon::Monitor monitor;
        // Zeroed, so that the name reads as empty if the call writes nothing to it.
        mon::FileName program{};
        testing::internal::CaptureStdout();
        const mon::Choice choice =
            mon::choose_program(monitor, static_cast<int>(argv.size()), argv.data(), c.home, program);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.args.back();
        EXPECT_EQ(choice, c.choice) << c.args.back();
        EXPECT_EQ(std::string(program.data()), c.program) << c.args.back();
    }
}

// The directory is kept with its last slash, so a file name can be appended directly. "./" and a
// path without a slash both give an empty home, which means the working directory. The
// 126-character directory must come back uncut.
TEST(MonitorChoice, HomeIsTheWholeDirectoryOfTheStartPath) {
    const std::string deep = "/" + std::string(120, 'd') + "/zrn/";
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/zrn/zrn_monitor", "/opt/zrn/"},
        {"zrn_monitor", ""},
        {"./zrn_monitor", ""},
        {"../bin/zrn_monitor", "../bin/"},
        {deep + "zrn_monitor", deep},
    };
    for (const auto& [start, home] : cases) EXPECT_EQ(mon::monitor_home(start.c_str()), home) << start;
    // A null start path counts like one without a directory.
    EXPECT_EQ(mon::monitor_home(nullptr), "");
}

}  // namespace
