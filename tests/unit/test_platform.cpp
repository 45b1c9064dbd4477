#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/platform.h"
#include "sim_root.h"
#include "unit_root.h"

namespace {

// Restores the unit root after a test that switched roots.
struct RootSwitch {
    // Declared first in a test, this is destroyed last, after the test's own SimRoots, and it also
    // runs when an ASSERT leaves the test early.
    ~RootSwitch() { zt::unit_root(); }
};

TEST(Platform, PathsAndSemaphoresFollowTheRoot) {
    RootSwitch restore;
    unsetenv("ZRN_ROOT");
    ASSERT_TRUE(plat::init());
    EXPECT_FALSE(plat::simulated());
    EXPECT_EQ(plat::path("/dev/ttyS2"), "/dev/ttyS2");
    EXPECT_EQ(plat::sem_name("/semaphore2"), "/semaphore2");

    zt::SimRoot a, b;
    a.activate();
    ASSERT_TRUE(plat::init());
    EXPECT_TRUE(plat::simulated());
    EXPECT_EQ(plat::path("/tmp/settings"), a.dir() + "/tmp/settings");
    const std::string name_a = plat::sem_name("/my_named_semaphore");
    b.activate();
    ASSERT_TRUE(plat::init());
    const std::string name_b = plat::sem_name("/my_named_semaphore");
    EXPECT_NE(name_a, name_b);
    for (const std::string& n : {name_a, name_b}) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check.
        EXPECT_EQ(n.rfind("/my_named_semaphore", 0), 0u);
        EXPECT_EQ(n.find('/', 1), std::string::npos) << "a semaphore name has one slash";
        // Linux allows 251 characters in a semaphore name: the 255 of a file name less four for
        // the "sem." prefix.
        EXPECT_LE(n.size(), 251u);
    }
}

// A simulated clock offset as wide as the clock: 2.3e9 s (73 years, to 2099)
// does not fit the board's 32-bit long.
TEST(Platform, ClockOffsetBeyondThirtyTwoBits) {
    RootSwitch restore;
    zt::SimRoot a;
    a.activate();
    setenv("ZRN_CLOCK_OFFSET", "2300000000", 1);
    const bool ok = plat::init();
    // Removed before the ASSERT, so that a failed init() cannot leave the offset set for later
    // tests.
    unsetenv("ZRN_CLOCK_OFFSET");
    ASSERT_TRUE(ok);
    const long long before = static_cast<long long>(time(nullptr));
    const long long now = static_cast<long long>(plat::now());
    EXPECT_GE(now - before, 2300000000LL);
    // One second of slack, because the clock may tick between the two readings.
    EXPECT_LE(now - before, 2300000001LL);
}

TEST(Platform, UnusableRootsAreRefused) {
    RootSwitch restore;
    for (const char* bad : {"relative/dir", "/no/such/zrn/root", "/etc/passwd"}) {
        setenv("ZRN_ROOT", bad, 1);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(plat::init()) << bad;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(bad), std::string::npos);
    }
}

TEST(Platform, CommandsRunAsArgumentVectorsStandInsFirst) {
    zt::SimRoot& root = zt::unit_root();
    root.add_standin("gzip", 3);
    const char* const gz[] = {"gzip", "-c", "a b; rm -rf /tmp/x", "$(reboot)", nullptr};
    EXPECT_EQ(plat::run(gz), 3);
    EXPECT_EQ(root.calls("gzip").back(), "-c a b; rm -rf /tmp/x $(reboot)");

    // Not a stand-in: the machine's own harmless command from PATH.
    const char* const t[] = {"true", nullptr};
    EXPECT_EQ(plat::run(t), 0);
    const char* const missing[] = {"zrn-no-such-command", nullptr};
    // 127 is the status shells use for a command that was not found.
    EXPECT_EQ(plat::run(missing), 127);

    // Standard output into a file of the caller's choosing.
    const std::string out = root.path("echo.out");
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* const echo[] = {"echo", "hello world", nullptr};
    EXPECT_EQ(plat::run(echo, fd), 0);
    close(fd);
    EXPECT_EQ(zt::read_file(out), "hello world\n");
}

TEST(Platform, MachineCommandsOnlyFromTheRoot) {
    zt::SimRoot& root = zt::unit_root();
    for (const char* cmd : {"reboot", "date", "mount", "umount"}) {
        unlink(root.path(std::string("bin/") + cmd).c_str());
        const char* const argv[] = {cmd, "arg", nullptr};
        testing::internal::CaptureStdout();
        EXPECT_EQ(plat::run(argv), -1) << cmd;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("Command not run: ") + cmd + "\n");

        root.add_standin(cmd);
        EXPECT_EQ(plat::run(argv), 0) << cmd;
        EXPECT_EQ(root.calls(cmd).back(), "arg");
        unlink(root.path(std::string("bin/") + cmd).c_str());
    }
}

// The programs' own files: only a regular file is opened, never through a
// link, and a FIFO nobody writes to cannot hold the opener up.
TEST(Platform, OwnFilesOpenOnlyAsRegularFiles) {
    zt::SimRoot& root = zt::unit_root();
    const std::string file = root.path("own"), link = root.path("own-link"), fifo = root.path("own-fifo");
    zt::write_file(file, "kept\n");
    // Leftovers from an earlier run would make symlink() and mkfifo() fail with EEXIST.
    unlink(link.c_str());
    unlink(fifo.c_str());
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Mode "w" through the link would empty the target, which the later check for "kept" would
    // reveal.
    for (const char* mode : {"r", "r+", "a", "a+", "w"}) {
        for (const std::string& p : {link, fifo, std::string("/dev/null"), root.dir()}) {
            EXPECT_EQ(plat::fopen_regular(p.c_str(), mode), nullptr) << p << " " << mode;
        }
    }
    FILE* f = plat::fopen_regular(file.c_str(), "a+");
    ASSERT_NE(f, nullptr);
    fputs("more\n", f);
    fclose(f);
    EXPECT_EQ(zt::read_file(file), "kept\nmore\n");
    EXPECT_EQ(plat::fopen_regular(file.c_str(), "rw"), nullptr) << "not a mode";
}

}  // namespace

// The free memory a simulation root reports, as the kernel's own call would
// give it: kB in MemFree, taken from that line only.
TEST(Platform, FreeMemoryFromAMeminfoText) {
    struct Case {
        const char* text;
        long long kb;
    };
    const Case cases[] = {
        {"MemTotal:       24000000 kB\nMemFree:        21897292 kB\nMemAvailable:   22000000 kB\n", 21897292},
        {"MemFree: 8589934592 kB\n", 8589934592LL},  // 8 TiB: more than 32 bits of bytes, and of kB
        {"MemAvailable:   900 kB\nMemFree:        19531 kB", 19531},
        {"MemTotal:       1000 kB\nMemAvailable:   900 kB\n", -1},
        {"MemFree:        kB\n", -1},
        {"", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(plat::meminfo_free_kb(c.text), c.kb) << c.text;
}
