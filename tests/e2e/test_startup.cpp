#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "base/ipc.h"
#include "common/platform.h"
#include "datagram_sink.h"
#include "process.h"
#include "sim_root.h"

namespace {

const char* const kBanner =
    "*****************************************************\n"
    "*              ZRN-01  soft ver.1.0.12              *\n"
    "*                                                   *\n"
    "* ZRN-01 is running...                              *\n"
    "*****************************************************\n";

int open_fds(pid_t pid) {
    int n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

mode_t mode_of(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(Startup, DiagnosticStartLaysOutTheBoard) {
    zt::SimRoot root;
    root.add_standin("date");
    zt::write_file(root.path("tmp/settings"), "stale content");
    const std::string exe = root.install("zrn_board");
    // Names a run that died left behind: the start must not take them over.
    setenv("ZRN_ROOT", root.dir().c_str(), 1);
    ASSERT_TRUE(plat::init());
    std::vector<std::string> stale_names;
    for (const char* name : {PORT_LOCK_NAME, WRITE_GATE_NAME}) {
        stale_names.push_back("/dev/shm/sem." + plat::sem_name(name).substr(1));
        zt::write_file(stale_names.back(), std::string(32, '\0'));
    }
    const auto remove_stale = [&] {
        for (const std::string& stale : stale_names) std::filesystem::remove(stale);
    };
    struct Cleanup {
        std::function<void()> fn;
        ~Cleanup() { fn(); }
    } cleanup{remove_stale};
    zt::Process board(exe, {"-d"}, root.app(), root.dir(), {"TZ=UTC"});
    ASSERT_TRUE(board.wait_for_output(kBanner)) << board.out() << board.err();

    const std::string out = board.out();
    char year_line[32];
    const time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    snprintf(year_line, sizeof year_line, "year = %d\n", utc.tm_year + 1900);
    // In this order, whatever else the modules print around them.
    size_t at = 0;
    for (const std::string& part : {std::string("read conf file "), std::string(year_line), "LogFile opened\n" + std::string(kBanner)}) {
        const size_t found = out.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << " in " << out;
        at = found + part.size();
    }

    for (const char* d : {"SYS_LOGS", "SETTINGS", "PROTOKOLS", "ARCHIVES"}) EXPECT_TRUE(S_ISDIR(mode_of(root.app() + d))) << d;
    // What only the board's processes (and the supervisor, as the same user) use is theirs alone.
    EXPECT_EQ(mode_of(root.path("tmp/fifo_chanel")), S_IFIFO | 0600u);
    EXPECT_EQ(mode_of(root.path("tmp/to_monitor_fifo")), S_IFIFO | 0600u);
    EXPECT_EQ(zt::read_file(root.path("tmp/settings")), "");
    EXPECT_EQ(mode_of(root.path("tmp/settings")) & 07777, 0600u);
    // The limits are raised after the banner is out.
    const std::string file_max = root.path("proc/sys/fs/file-max");
    EXPECT_TRUE(zt::eventually([&] { return zt::read_file(file_max) == "500000\n"; })) << zt::read_file(file_max);
    EXPECT_TRUE(root.calls("date").empty()) << "a plausible clock is left alone";

    // The log starts with the start line and the banner (flushed after the
    // banner reached standard output).
    char name[64];
    snprintf(name, sizeof name, "SYS_LOGS/cs%02d%02d.log", utc.tm_year - 100, utc.tm_mon + 1);
    std::string log;
    EXPECT_TRUE(zt::eventually([&] {
        log = zt::read_file(root.app() + name);
        return log.rfind("ZRN-01 log started ", 0) == 0 && log.find(std::string("\n\n") + kBanner) != std::string::npos;
    })) << log;
    EXPECT_EQ(log.rfind("ZRN-01 log started ", 0), 0u) << log;
    EXPECT_NE(log.find(std::string("\n\n") + kBanner), std::string::npos) << log;

    // The semaphores' names are gone as soon as the board holds them: the
    // stale names planted before the start (this root's own; boards of other
    // roots may be starting meanwhile) were replaced and then removed.
    for (const std::string& stale : stale_names) EXPECT_FALSE(std::filesystem::exists(stale)) << stale;
    std::ifstream maps("/proc/" + std::to_string(board.pid()) + "/maps");
    int held = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/dev/shm/sem.") != std::string::npos && line.find(" (deleted)") != std::string::npos) ++held;
    EXPECT_EQ(held, 2) << "the port lock and the write gate, held without a name";

    // A heartbeat FIFO whose reader went away must fail the write, not end the board.
    std::ifstream status("/proc/" + std::to_string(board.pid()) + "/status");
    unsigned long long ignored = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_TRUE(ignored & (1ULL << (SIGPIPE - 1)));

    // Running on: no descriptors or memory piling up, and no core burnt while idle.
    usleep(300000);
    const int fds = open_fds(board.pid());
    const long rss = status_kb(board.pid(), "VmRSS");
    usleep(1500000);
    EXPECT_EQ(open_fds(board.pid()), fds);
    EXPECT_LE(status_kb(board.pid(), "VmRSS"), rss + 64);
    EXPECT_EQ(board.wait_exit(10), -1) << "the board never stops by itself";
}

TEST(Startup, DiagnosticsOnlyForASingleDashD) {
    struct Case {
        std::vector<std::string> args;
        bool diagnostics;
    };
    const Case cases[] = {{{"-d"}, true}, {{}, false}, {{"x", "-d"}, false}, {{"-d", "x"}, false}};
    for (const auto& c : cases) {
        zt::SimRoot root;
        zt::Process board(root.install("zrn_board"), c.args, root.app(), root.dir());
        ASSERT_TRUE(board.wait_for_output("* ZRN-01 is running...")) << board.out();
        EXPECT_EQ(board.out().find("LogFile opened") != std::string::npos, c.diagnostics) << c.args.size();
    }
}

// An option the board does not take (an upper-case D among them) is refused
// before anything starts.
TEST(Startup, AnOptionItDoesNotTakeIsRefused) {
    zt::SimRoot root;
    zt::Process board(root.install("zrn_board"), {"-D"}, root.app(), root.dir());
    EXPECT_EQ(board.wait_exit(10000), 2) << board.out();
    EXPECT_EQ(board.err(), "Usage: zrn_board [-d] | --check-config\n");
    EXPECT_FALSE(zt::exists(root.app() + "SYS_LOGS"));
}

TEST(Startup, ClockBefore2001SetsItApproximatelyAndHoldsTheBanner) {
    zt::SimRoot root;
    root.add_standin("date");
    const time_t now = time(nullptr);
    const time_t target = 946684800 + 12 * 3600;  // 1 January 2000, noon UTC
    const std::string offset = "ZRN_CLOCK_OFFSET=" + std::to_string(static_cast<long long>(target - now));
    zt::Process board(root.install("zrn_board"), {"-d"}, root.app(), root.dir(), {"TZ=UTC", offset});
    ASSERT_TRUE(board.wait_for_output("LogFile opened\n")) << board.out() << board.err();
    EXPECT_NE(board.out().find("year = 2000\n"), std::string::npos);
    EXPECT_NE(board.out().find("*********** NEW DATE1: date 030303032013.03Command:  date 030303032013.03\n"),
              std::string::npos)
        << board.out();
    EXPECT_EQ(root.calls("date"), std::vector<std::string>{"030303032013.03"});
    // The poller is started after the place where the banner is printed, and
    // the log written before: once the poller speaks, neither may hold it.
    ASSERT_TRUE(board.wait_for_output("Modbus daemon started...\n")) << board.out();
    EXPECT_EQ(board.out().find("ZRN-01 is running"), std::string::npos);
    const std::string log = zt::read_file(root.app() + "SYS_LOGS/cs0001.log");
    // The board reads its clock a moment after the offset was taken, and a
    // slow start (a sanitizer build) makes that moment a second or more: the
    // start line holds the shifted time of that moment and nothing follows it.
    const long long took = static_cast<long long>(time(nullptr) - now);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log, m, std::regex("ZRN-01 log started Sat Jan  1 12:00:(\\d\\d) 2000\n\n")))
        << log;
    EXPECT_LE(std::stoll(m[1].str()), took) << log;
}

TEST(Startup, HomeDirectoryWithShellCharacters) {
    zt::SimRoot root;
    const std::string odd = root.app() + "we ird;dir 'q\"$(touch x)/";
    std::filesystem::create_directories(odd);
    const std::string exe = odd + "zrn_board";
    std::filesystem::copy_file(root.install("zrn_board"), exe);
    zt::Process board(exe, {}, "/", root.dir());
    ASSERT_TRUE(board.wait_for_output("* ZRN-01 is running...")) << board.out() << board.err();
    for (const char* d : {"SYS_LOGS", "SETTINGS", "PROTOKOLS", "ARCHIVES"}) EXPECT_TRUE(S_ISDIR(mode_of(odd + d))) << d;
    EXPECT_FALSE(zt::exists("/x"));
    EXPECT_FALSE(zt::exists(odd + "x"));
}

// The poller's message queue outlives every process of the board; the
// simulation root takes it along, or every run would leave one behind.
TEST(Startup, TheBoardsMessageQueueGoesWithItsRoot) {
    key_t key = -1;
    {
        zt::SimRoot root;
        zt::Process board(root.install("zrn_board"), {}, root.app(), root.dir());
        ASSERT_TRUE(board.wait_for_output("* ZRN-01 is running...")) << board.out();
        key = ftok(root.path("tmp/settings").c_str(), 42);
        ASSERT_NE(key, -1);
        ASSERT_TRUE(zt::eventually([&] { return msgget(key, 0) >= 0; })) << "the poller made no queue";
    }
    errno = 0;
    EXPECT_EQ(msgget(key, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A start that cannot make its FIFOs is a failed start: status 1, and the
// reason in the system log, where a board started with its output on
// /dev/null can still be asked why.
TEST(Startup, FifoThatCannotBeMadeEndsTheStartAsAFailure) {
    struct Case {
        const char* what;
        const char* blocked;  // a directory planted where a FIFO belongs
    };
    const Case cases[] = {
        {"the monitor FIFO", "tmp/to_monitor_fifo"},
        {"the channel FIFO", "tmp/fifo_chanel"},
    };
    for (const Case& c : cases) {
        zt::SimRoot root;
        std::filesystem::create_directories(root.path(c.blocked) + "/inside");
        zt::DatagramSink log(root.path("dev/log"));
        ASSERT_TRUE(log.bound());
        zt::Process board(root.install("zrn_board"), {"-d"}, root.app(), root.dir());
        EXPECT_EQ(board.wait_exit(10000), 1) << c.what << ": " << board.out();
        EXPECT_NE(board.out().find("Error while FIFO creating\n"), std::string::npos) << c.what;
        ASSERT_TRUE(log.wait_for("zrn_board[" + std::to_string(board.pid()) + "]: Error while FIFO creating"))
            << c.what;
        EXPECT_EQ(log.with("<27>").size(), log.received().size()) << "facility daemon, priority err";
    }
}

TEST(Startup, RelativeOrMissingRootIsRefused) {
    for (const char* bad : {"relative/root", "/nonexistent/zrn-root"}) {
        zt::SimRoot root;
        zt::Process board(root.install("zrn_board"), {"-d"}, root.app(), bad);
        EXPECT_EQ(board.wait_exit(3000), 1) << bad;
        EXPECT_NE(board.err().find("ZRN_ROOT"), std::string::npos);
    }
}

}  // namespace
