// The integrator's configuration file against the real board: the lines it
// names are the ones opened, the direction it names is obeyed on
// pseudo-terminals as on a UART, a bad line is named and costs only itself,
// and --check-config reads the file and starts nothing.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "datagram_sink.h"
#include "pad.h"

namespace {

using namespace zf;

// Then the system's own error text: the kernel's pseudo-terminal says ENOTTY,
// an emulator that does not know the request ENOSYS.
const char* const kRefused = " refuses RS-485 mode: ";

class ConfigFile : public Pad {
protected:
    std::string file() const { return root_.path("etc/zrn01/zrn01.conf"); }
    void write_config(const std::string& text) const {
        fs::create_directories(root_.path("etc/zrn01"));
        zt::write_file(file(), text);
    }
    // The system log's lines that hold `text`, each from the board's programs.
    zt::DatagramSink syslog_{root_.path("dev/log")};
};

TEST_F(ConfigFile, TheLinesItNamesAreTheOnesOpened) {
    ASSERT_TRUE(syslog_.bound());
    write_config("# both lines on adapters of their own\ndevice_line = /dev/rs485a\nscada_line = /dev/scada0\n");
    // Nothing is left at the built-in names: a board that opened them would
    // find no line and reboot.
    fs::rename(root_.path("dev/ttyS1"), root_.path("dev/scada0"));
    start(online_su({"--link", root_.path("dev/rs485a")}));
    ASSERT_TRUE(serving(7, 3, 544, su_values(3, 544, 4))) << diag();
    EXPECT_FALSE(zt::exists(root_.path("dev/ttyS2")));
    // The line is reopened after every request; that it opened is said once.
    ASSERT_TRUE(serving(7, 4, 100, su_values(4, 100, 2))) << diag();
    const std::string opened = "]: SCADA line " + root_.path("dev/scada0") + " open at 19200 Bd";
    ASSERT_TRUE(syslog_.wait_for(opened)) << diag();
    EXPECT_EQ(syslog_.with(opened).size(), 1u);
    EXPECT_EQ(syslog_.with(opened).front().rfind("<29>", 0), 0u) << "LOG_NOTICE, facility daemon";
    EXPECT_EQ(board_->err().find("zrn01.conf"), std::string::npos) << board_->err();
}

// What each line's direction does on pseudo-terminals, which refuse RS-485
// mode as many USB adapters do.
struct DirectionCase {
    const char* name;
    std::string file;
    bool serves;                 // else the board reboots
    std::string syslog;          // a line the system log gets (after "]: ")
    std::string reboot_reason;   // what the reboot's syslog line is, when it reboots
};

void PrintTo(const DirectionCase& c, std::ostream* os) { *os << c.name; }

class ConfigDirection : public ConfigFile, public testing::WithParamInterface<DirectionCase> {};

TEST_P(ConfigDirection, IsObeyedOnPseudoTerminalsAsOnTheBoard) {
    const DirectionCase& c = GetParam();
    ASSERT_TRUE(syslog_.bound());
    write_config(c.file);
    reboot_expected_ = !c.serves;
    start(online_su());
    const std::string said = "]: " + c.syslog;
    if (c.serves) {
        ASSERT_TRUE(serving(7, 3, 544, su_values(3, 544, 4))) << diag();
        ASSERT_TRUE(syslog_.wait_for(said)) << diag();
        EXPECT_TRUE(root_.calls("reboot").empty());
        // Said once by each process that opens the line, however often it
        // does: the poller polls, the board process passes on a read the map
        // does not hold.
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(serving(7, 4, 100, su_values(4, 100, 2))) << diag();
        const auto lines = syslog_.with(said);
        std::set<std::string> senders;
        for (const std::string& l : lines) senders.insert(l.substr(0, l.find("]: ")).substr(l.find(" zrn_board[")));
        EXPECT_EQ(senders.size(), lines.size()) << testing::PrintToString(lines);
        EXPECT_EQ(count_of(board_->err(), c.syslog), static_cast<int>(lines.size())) << board_->err();
    } else {
        ASSERT_TRUE(zt::eventually([&] { return !root_.calls("reboot").empty(); }, 30000)) << diag();
        ASSERT_TRUE(syslog_.wait_for(said)) << diag();
        ASSERT_TRUE(syslog_.wait_for("]: " + c.reboot_reason)) << diag();
        EXPECT_EQ(syslog_.with("]: " + c.reboot_reason).front().rfind("<27>", 0), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigDirection,
    testing::Values(
        DirectionCase{"DeviceIfSupported", "device_direction = rs485-if-supported\nscada_direction = none\n", true,
                      "The device line ", ""},
        DirectionCase{"ScadaIfSupported", "device_direction = none\nscada_direction = rs485-if-supported\n", true,
                      "The SCADA line ", ""},
        DirectionCase{"DeviceRs485", "device_direction = rs485\n", false, "The device line ",
                      "RS-485_1 initialization error. rs485_error_type = 2: "},
        DirectionCase{"ScadaRs485", "scada_direction = rs485\n", false, "The SCADA line ",
                      "RS-485_2 initialization error"}),
    [](const testing::TestParamInfo<DirectionCase>& i) { return std::string(i.param.name); });

// The refusal's lines name the device and the system's error text.
TEST_F(ConfigFile, ARefusedLineIsNamedWithItsDeviceAndError) {
    ASSERT_TRUE(syslog_.bound());
    write_config("device_direction = rs485\nlog_level = error\n");
    reboot_expected_ = true;
    start(online_su());
    const std::string dev = root_.path("dev/ttyS2");
    ASSERT_TRUE(syslog_.wait_for("]: RS-485_1 initialization error. rs485_error_type = 2: " + dev + kRefused, 1, 30000))
        << diag();
    ASSERT_TRUE(syslog_.wait_for("]: The device line " + dev + kRefused)) << diag();
    // The reboot follows the sync and its pause of 5 s.
    ASSERT_TRUE(zt::eventually([&] { return !root_.calls("reboot").empty(); }, 15000)) << diag();
    // Standard output and the board's log keep their line.
    EXPECT_TRUE(wait_out("RS-485_1 initialization error rs485_error_type = 2\n")) << diag();
    for (const std::string& d : syslog_.with(kRefused)) {
        const std::string why = d.substr(d.find(kRefused) + strlen(kRefused));
        EXPECT_TRUE(why == strerror(ENOTTY) || why == strerror(ENOSYS)) << d;
    }
    // log_level = error: nothing less urgent reached the system log.
    for (const std::string& d : syslog_.received()) EXPECT_EQ(d.rfind("<27>", 0), 0u) << d;
}

TEST_F(ConfigFile, BadLinesAreNamedAndTheBoardRunsOn) {
    ASSERT_TRUE(syslog_.bound());
    write_config(
        "# a typo must not make the pad deaf\n"
        "log_level = loud\n"
        "device_line = ttyS2\n"
        "speed = 9600\n"
        "scada_line /dev/ttyS1\n"
        "scada_direction = none\n");
    start(online_su());
    ASSERT_TRUE(serving(7, 3, 544, su_values(3, 544, 4))) << diag();
    const std::string problems[] = {
        file() + " line 2, key log_level: bad word \"loud\": takes error, notice or info",
        file() + " line 3, key device_line: bad path \"ttyS2\": not an absolute path under /dev/",
        file() + " line 4, key speed: unknown key",
        file() + " line 5, key scada_line /dev/ttyS1: no '=' in the line",
    };
    for (const std::string& p : problems) {
        EXPECT_EQ(count_of(board_->err(), p + "\n"), 1) << board_->err();
        ASSERT_TRUE(syslog_.wait_for("]: " + p)) << p;
        EXPECT_EQ(syslog_.with("]: " + p).size(), 1u) << p;
    }
    // The good line of the file is taken: no refusal, no warning for the SCADA line.
    EXPECT_TRUE(syslog_.with("The SCADA line").empty());
}

// --check-config, --help and --version read at most the file, and start nothing.
TEST(ConfigCheck, SaysWhatTheBoardWouldUseAndStartsNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* file;  // nullptr: no file
        int status;
        std::vector<std::string> out;  // parts of standard output, in order
        std::string err;               // part of standard error; empty: none at all
    };
    const Case cases[] = {
        {"no file", {"--check-config"}, nullptr, 0,
         {": not there; every key has its built-in value\n", "device_line = /dev/ttyS2 (built in)\n",
          "scada_line = /dev/ttyS1 (built in)\n", "device_direction = rs485 (built in)\n",
          "scada_direction = rs485 (built in)\n", "log_level = notice (built in)\n"},
         ""},
        {"a good file", {"--check-config"}, "\nscada_line = /dev/ttyUSB1\nlog_level = info\n", 0,
         {"device_line = /dev/ttyS2 (built in)\n", "scada_line = /dev/ttyUSB1 (", "zrn01.conf line 2)\n",
          "log_level = info (", "zrn01.conf line 3)\n"},
         ""},
        {"a bad file", {"-d", "--check-config"}, "device_direction = auto\nlog_level = info\n", 1,
         {"device_direction = rs485 (built in)\n", "log_level = info ("},
         "zrn01.conf line 1, key device_direction: bad word \"auto\""},
        {"help", {"--help"}, "log_level = loud\n", 0, {"Usage: zrn_board [-d] | --check-config\n", "--check-config"}, ""},
        {"version", {"--version"}, nullptr, 0, {"zrn_board 1.0.12\n"}, ""},
        {"an option it does not take", {"--check"}, nullptr, 2, {}, "Usage: zrn_board [-d] | --check-config\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zt::SimRoot root;
        root.lay_out_board_hardware();
        if (c.file != nullptr) {
            fs::create_directories(root.path("etc/zrn01"));
            zt::write_file(root.path("etc/zrn01/zrn01.conf"), c.file);
        }
        zt::DatagramSink syslog(root.path("dev/log"));
        zt::Process board(root.install("zrn_board"), c.args, root.app(), root.dir());
        EXPECT_EQ(board.wait_exit(10000), c.status) << board.out() << board.err();
        size_t at = 0;
        for (const std::string& part : c.out) {
            const size_t found = board.out().find(part, at);
            ASSERT_NE(found, std::string::npos) << part << " in\n" << board.out();
            at = found + part.size();
        }
        if (c.err.empty()) {
            EXPECT_EQ(board.err(), "");
        } else {
            EXPECT_NE(board.err().find(c.err), std::string::npos) << board.err();
        }
        // Nothing of a running board: no FIFO, key file, log or directory.
        EXPECT_TRUE(fs::is_empty(root.path("tmp"))) << fs::directory_iterator(root.path("tmp"))->path();
        EXPECT_EQ(std::distance(fs::directory_iterator(root.app()), fs::directory_iterator()), 1) << "the program only";
        EXPECT_TRUE(syslog.received().empty()) << syslog.received().front();
        EXPECT_TRUE(root.calls("reboot").empty());
    }
}

}  // namespace
