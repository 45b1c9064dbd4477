/*
 * Checks how a configuration text turns into settings and a list of problems, first through
 * conf::parse on strings, then through conf::load on files in a simulation root. The parse cases
 * state just what departs from the built-in values, and reported problems are compared by part of
 * their text. A bad line leaves its key as it was and reading goes on, whereas a file refused as a
 * whole leaves the built-in values in place. The last test switches the process to a simulation
 * root and has to switch it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/config_file.h"
#include "common/platform.h"
#include "sim_root.h"

namespace {

using conf::Direction;

// What a case expects where it differs from the built-in values.
struct Want {
    // These defaults must match the parser's own, since a case with an empty Want expects exactly
    // them.
    std::string device_line = "/dev/ttyS2";
    std::string scada_line = "/dev/ttyS1";
    Direction device_direction = Direction::Rs485;
    Direction scada_direction = Direction::Rs485;
    int log_level = LOG_NOTICE;
    std::vector<int> from_line = {0, 0, 0, 0, 0};
};

// A problem as "<line> <key>: <part of what>".
struct ParseCase {
    const char* what;
    std::string text;
    Want want;
    std::vector<std::string> problems;
};

// An empty key still leaves the blank before the colon, which is why some cases expect "1 : " and
// then the text.
std::string shown(const conf::Problem& p) { return std::to_string(p.line) + " " + p.key + ": " + p.what; }

// Starts from the built-in values and lets f change some, so a case lists its differences alone.
Want with(std::function<void(Want&)> f) {
    Want w;
    f(w);
    return w;
}

TEST(ConfigFile, ParsesWhatAnIntegratorWrites) {
    // 19 characters over the limit, as "device_line = /dev/" comes on top of the x's.
    const std::string long_line = "device_line = /dev/" + std::string(conf::MAX_LINE_CHARS, 'x');
    // The whole line must still fit in MAX_LINE_CHARS, or the line check would answer before the
    // path is looked at.
    const std::string long_path = "device_line = /dev/" + std::string(conf::MAX_PATH_CHARS, 'x');
    const ParseCase cases[] = {
        {"empty", "", {}, {}},
        {"comments and blank lines", "# all built in\n\n   \n\t# indented comment\n", {}, {}},
        {"every key",
         "device_line = /dev/ttyUSB0\nscada_line = /dev/serial/by-id/usb-FTDI_A1-if00\n"
         "device_direction = none\nscada_direction = rs485-if-supported\nlog_level = info\n",
         with([](Want& w) {
             w.device_line = "/dev/ttyUSB0";
             w.scada_line = "/dev/serial/by-id/usb-FTDI_A1-if00";
             w.device_direction = Direction::None;
             w.scada_direction = Direction::Rs485IfSupported;
             w.log_level = LOG_INFO;
             w.from_line = {1, 2, 3, 4, 5};
         }),
         {}},
        {"explicit built-in values still come from the file", "device_direction = rs485\nlog_level = notice\n",
         with([](Want& w) { w.from_line = {0, 0, 1, 0, 2}; }), {}},
        {"log level error", "log_level=error", with([](Want& w) {
             w.log_level = LOG_ERR;
             w.from_line = {0, 0, 0, 0, 1};
         }),
         {}},
        {"blanks around '=' and a CR line end", "  scada_line\t=\t/dev/ttyS3  \r\n",
         with([](Want& w) {
             // The CR has to go along with the blanks and tabs, or it would count as a control
             // character in the path.
             w.scada_line = "/dev/ttyS3";
             w.from_line = {0, 1, 0, 0, 0};
         }),
         {}},
        {"the later of two good lines wins", "device_line = /dev/ttyS4\ndevice_line = /dev/ttyS5\n",
         with([](Want& w) {
             w.device_line = "/dev/ttyS5";
             w.from_line = {2, 0, 0, 0, 0};
         }),
         {}},
        {"a bad later line leaves the good one", "device_line = /dev/ttyS4\ndevice_line = ttyS5\n",
         with([](Want& w) {
             w.device_line = "/dev/ttyS4";
             w.from_line = {1, 0, 0, 0, 0};
         }),
         {"2 device_line: bad path \"ttyS5\": not an absolute path under /dev/"}},
        {"line without '='", "# fine\ndevice_line /dev/ttyS3\n", {}, {"2 device_line /dev/ttyS3: no '=' in the line"}},
        {"no key", " = /dev/ttyS3", {}, {"1 : no key before '='"}},
        {"unknown key, and the next line still read", "Device_Line = /dev/ttyS3\nlog_level = info\n",
         with([](Want& w) {
             // Keys are case-sensitive, so Device_Line does not set device_line.
             w.log_level = LOG_INFO;
             w.from_line = {0, 0, 0, 0, 2};
         }),
         {"1 Device_Line: unknown key"}},
        {"a trailing comment is part of the value", "scada_direction = none # auto adapter", {},
         {"1 scada_direction: bad word \"none # auto adapter\": takes rs485, rs485-if-supported or none"}},
        {"bad direction words", "device_direction = RS485\nscada_direction = rts\nscada_direction =\n", {},
         {"1 device_direction: bad word \"RS485\"", "2 scada_direction: bad word \"rts\"",
          "3 scada_direction: bad word \"\""}},
        {"bad log level", "log_level = debug", {}, {"1 log_level: bad word \"debug\": takes error, notice or info"}},
        {"paths that are not a device under /dev",
         "device_line = /tmp/tty\ndevice_line = /dev/\ndevice_line = /dev/../etc/passwd\n"
         "device_line = /dev/tty S2\ndevice_line = /dev/ttyS2\x1b[2J\ndevice_line = /dev/pts/\n"
         "device_line = \ndevice_line = /dev/tty\xc3\xa9\n",
         {},
         {"1 device_line: bad path \"/tmp/tty\": not an absolute path under /dev/",
          "2 device_line: bad path \"/dev/\": not an absolute path under /dev/",
          "3 device_line: bad path \"/dev/../etc/passwd\": holds \"..\"",
          "4 device_line: bad path \"/dev/tty S2\": holds a blank",
          "5 device_line: bad path \"/dev/ttyS2?[2J\": holds a blank, a control character",
          "6 device_line: bad path \"/dev/pts/\": names a directory",
          "7 device_line: bad path \"\": not an absolute path under /dev/",
          "8 device_line: bad path \"/dev/tty??\": holds a blank, a control character or a byte outside ASCII"}},
        {"path one character too long", long_path, {},
         {"...\": longer than " + std::to_string(conf::MAX_PATH_CHARS) + " characters"}},
        {"over-long line", long_line + "\nlog_level = error\n", with([](Want& w) {
             w.log_level = LOG_ERR;
             w.from_line = {0, 0, 0, 0, 2};
         }),
         {"1 : line longer than " + std::to_string(conf::MAX_LINE_CHARS) + " characters"}},
        {"a control character in an unknown key is not passed on", "\x07key\x1b = 1", {}, {"1 ?key?: unknown key"}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        const conf::Loaded l = conf::parse(c.text);
        EXPECT_EQ(l.config.device_line, c.want.device_line);
        EXPECT_EQ(l.config.scada_line, c.want.scada_line);
        EXPECT_EQ(l.config.device_direction, c.want.device_direction);
        EXPECT_EQ(l.config.scada_direction, c.want.scada_direction);
        EXPECT_EQ(l.config.log_level, c.want.log_level);
        EXPECT_EQ(std::vector<int>(l.config.from_line.begin(), l.config.from_line.end()), c.want.from_line);
        // Each problem, in order, holds the part expected of it.
        std::vector<std::string> got;
        for (const conf::Problem& p : l.problems) got.push_back(shown(p));
        // Stops on a differing number of problems, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(got.size(), c.problems.size()) << testing::PrintToString(got);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(c.problems[i]), std::string::npos) << got[i];
    }
}

TEST(ConfigFile, ProblemTextNamesFileLineAndKey) {
    conf::Loaded l = conf::parse("\nlog_level = loud\n");
    l.file = "/etc/zrn01/zrn01.conf";
    ASSERT_EQ(l.problems.size(), 1u);
    EXPECT_EQ(conf::problem_text(l, l.problems[0]),
              "/etc/zrn01/zrn01.conf line 2, key log_level: bad word \"loud\": takes error, notice or info");
}

// What load makes of what lies at the file's name.
TEST(ConfigFile, LoadsOnlyARegularFileOfBoundedSize) {
    zt::SimRoot root;
    const std::string file = root.path("zrn01.conf");
    struct Case {
        const char* what;
        std::function<void()> lay_out;
        // False for the missing file alone: a directory, a FIFO or an over-long file counts as
        // present although its contents are not used.
        bool present;
        std::string problem;  // part of the one problem, empty for none
        std::string log_level;
    };
    // Comment lines up to the bound, exactly.
    std::string at_bound = "log_level = info\n";
    // n includes the line end, so the text cannot overshoot. After the 17 bytes of the first line,
    // 65519 of 65536 remain: 655 lines of 100 bytes and a last one of 19.
    while (at_bound.size() < conf::MAX_FILE_BYTES) {
        const size_t n = std::min<size_t>(100, conf::MAX_FILE_BYTES - at_bound.size());
        at_bound += std::string(n - 1, '#') + "\n";
    }
    // The text that is a byte too long still begins with log_level = info, yet notice is expected:
    // the file is refused as a whole, not cut at the bound.
    const Case cases[] = {
        {"missing", [] {}, false, "", "notice"},
        {"a good file", [&] { zt::write_file(file, "log_level = error\n"); }, true, "", "error"},
        {"a file of the largest size read", [&] { zt::write_file(file, at_bound); }, true, "", "info"},
        {"a byte too long", [&] { zt::write_file(file, at_bound + "\n"); }, true,
         ": longer than 65536 bytes: every key keeps its built-in value", "notice"},
        {"a directory", [&] { ASSERT_EQ(mkdir(file.c_str(), 0755), 0); }, true,
         ": not a regular file: every key keeps its built-in value", "notice"},
        // Opened as a FIFO without a writer, a blocking open would wait for ever.
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, true, ": not a regular file", "notice"},
        {"a path through a file", [&] { zt::write_file(root.path("plain"), ""); }, true,
         ": cannot be read: Not a directory", "notice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // mkdir and mkfifo fail on a taken name. remove_all clears a file, a directory or a FIFO
        // alike and accepts that nothing is there.
        std::filesystem::remove_all(file);
        c.lay_out();
        // In that case the name's parent is a regular file, so opening fails with ENOTDIR. This is
        // reported, unlike a file that is simply missing.
        const std::string path = std::string(c.what) == "a path through a file" ? root.path("plain/zrn01.conf") : file;
        const conf::Loaded l = conf::load(path);
        EXPECT_EQ(l.file, path);
        EXPECT_EQ(l.present, c.present);
        EXPECT_EQ(conf::log_level_word(l.config.log_level), c.log_level);
        if (c.problem.empty()) {
            // front() is evaluated only when the check fails, that is when there is a problem to
            // show.
            EXPECT_TRUE(l.problems.empty()) << conf::problem_text(l, l.problems.front());
        } else {
            ASSERT_EQ(l.problems.size(), 1u);
            // Lines count from 1, so 0 marks a problem of the file as a whole.
            EXPECT_EQ(l.problems[0].line, 0);
            EXPECT_NE(conf::problem_text(l, l.problems[0]).find(path + c.problem), std::string::npos)
                << conf::problem_text(l, l.problems[0]);
        }
    }
}

// Without a name, the file is the board's, under this run's simulation root.
TEST(ConfigFile, TheBoardsFileIsTakenUnderTheSimulationRoot) {
    zt::SimRoot root;
    // The root has to be active before plat::init, so that the board's paths are taken under it.
    root.activate();
    ASSERT_TRUE(plat::init());
    std::filesystem::create_directories(root.path("etc/zrn01"));
    zt::write_file(root.path("etc/zrn01/zrn01.conf"), "scada_direction = none\n");
    const conf::Loaded l = conf::load();
    EXPECT_EQ(l.file, root.path("etc/zrn01/zrn01.conf"));
    EXPECT_EQ(l.config.scada_direction, Direction::None);
    // Later tests in the same process must not inherit this root, so init runs again once the
    // variable is gone.
    unsetenv("ZRN_ROOT");
    plat::init();
}

}  // namespace
