/*
 * Checks how the board process names, opens, sets aside and compresses its month-named logs, using
 * files in a scratch directory. Under a fake clock, CreatLogFile_YM opens the current month's file
 * and CompressCurrentLogFile sets a full one aside; either may start a compression child, whose
 * pid comes back through compressing_. A test collects that child before it looks at the archives.
 * compress_old_logs is also called directly, in the test's own process, to see what it does after
 * a failed or interrupted pass.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "jobs/board/board_process.h"
#include "base/event_log.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "calendar.h"
#include "common/platform.h"
#include "fake_clock.h"
#include "scoped_home.h"
#include "scoped_root.h"

namespace fs = std::filesystem;

namespace {

using zt::local_time;

struct NameCase {
    int year, month;
    const char* name;
};

// The name is "cs", two digits of the year and two of the month. From 2000 on the year is taken
// modulo 100, so January 2100 gets the same name as January 2000. The two earlier dates count as
// year 00 but keep their month: December 1999 gives cs0012.log.
TEST(LogNames, MonthFileFromTheLocalDate) {
    const NameCase cases[] = {
        {2024, 3, "cs2403.log"}, {2005, 7, "cs0507.log"}, {2000, 1, "cs0001.log"}, {2037, 12, "cs3712.log"},
        // Past a 32-bit clock's end, to the last year of the two-digit field and over it.
        {2038, 1, "cs3801.log"}, {2040, 6, "cs4006.log"}, {2099, 12, "cs9912.log"}, {2100, 1, "cs0001.log"},
        // A clock that could not be set still gives a log name, the oldest one.
        {1999, 12, "cs0012.log"}, {1970, 1, "cs0001.log"},
    };
    for (const NameCase& c : cases) EXPECT_EQ(log_month_name(local_time(c.year, c.month, 15, 12)), c.name) << c.year;
}

// Gives each test a log directory of its own. LogFd lies outside the fixture, so SetUp and
// TearDown both reset it; a test may leave its stream there for TearDown to close.
class LogFiles : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.bound());
        LogFd = nullptr;
        clock_trusted_ = true;
        compressing_ = 0;
    }
    void TearDown() override {
        if (LogFd != nullptr) fclose(LogFd);
        LogFd = nullptr;
        clock_trusted_ = true;
        compressing_ = 0;
    }
    void put(const std::string& name, const std::string& content) const { zt::write_file(logs + name, content); }
    std::string get(const std::string& name) const { return zt::read_file(logs + name); }
    bool has(const std::string& name) const { return zt::exists(logs + name); }
    // The compression child, collected; false when none was started.
    bool collect_child() {
        // 0 stands for no child. It must not reach waitpid, which takes 0 to mean any child in the
        // process group.
        if (compressing_ == 0) return false;
        int status = -1;
        EXPECT_EQ(waitpid(compressing_, &status, 0), compressing_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        compressing_ = 0;
        return true;
    }
    std::string gunzip(const std::string& name) const {
        // Unpacked outside the log directory, so that a later listing() does not show it. Each
        // call overwrites the last result.
        const std::string out = root.path("gunzipped");
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string path = logs + name;
        const char* const argv[] = {"gzip", "-dc", path.c_str(), nullptr};
        const int status = plat::run(argv, fd);
        close(fd);
        // A missing, cut or foreign file makes gzip fail, and this text matches no log content
        // used here.
        return status == 0 ? zt::read_file(out) : "<not a complete gzip file>";
    }
    // Names in SYS_LOGS, with their content for plain files.
    std::map<std::string, std::string> listing() const {
        std::map<std::string, std::string> m;
        for (const auto& e : fs::directory_iterator(logs)) {
            const std::string n = e.path().filename();
            m[n] = e.is_regular_file() ? zt::read_file(e.path()) : "<dir>";
        }
        return m;
    }

    // Declaration order matters: home_dir and logs are initialised from root.app(), so root must
    // be built before them.
    zt::ScopedRoot root;
    zt::ScopedHome home_dir{root.app(), {"SYS_LOGS"}};
    std::string logs = root.app() + "SYS_LOGS/";
    // The board process's side: whether its clock is trusted, and the
    // compression child it has to collect.
    bool clock_trusted_ = true;
    pid_t compressing_ = 0;
};

TEST_F(LogFiles, OpenAppendsToTheMonthFile) {
    zt::FakeClock clock(local_time(2024, 3, 5, 9));
    put("cs2403.log", "old\n");
    LogFd = CreatLogFile_YM(clock_trusted_, compressing_);
    ASSERT_NE(LogFd, nullptr);
    fputs("new\n", LogFd);
    // get() reads the file by its path and would miss text still in the stream's buffer.
    fflush(LogFd);
    EXPECT_EQ(get("cs2403.log"), "old\nnew\n");
    EXPECT_FALSE(collect_child()) << "a non-empty month file is no new month";
}

// With cs2404.log not there yet, the open creates it and a child compresses the other .log files.
// Each becomes base.gz and loses its .log; other suffixes, and names without a dot, stay as they
// are.
TEST_F(LogFiles, FirstOpenOfAMonthCompressesTheOthers) {
    zt::FakeClock clock(local_time(2024, 4, 1, 0, 0));
    std::string big;
    for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i * 7919 % 100003) + "\n";
    const std::string long_base(200, 'L');
    put("cs2403.log", big);
    put("cs2403151230.log", "aside\n");
    put("odd name.log", "spaces\n");
    put(long_base + ".log", "long\n");
    put("notes.txt", "keep\n");
    put("cs2402.gz", "not touched");
    put("nodots", "keep too\n");
    fs::create_directories(logs + "sub.log");

    testing::internal::CaptureStdout();
    LogFd = CreatLogFile_YM(clock_trusted_, compressing_);
    ASSERT_NE(LogFd, nullptr);
    // The child must have ended before the capture stops and the directory is compared, or its
    // work could be half done.
    EXPECT_TRUE(collect_child());
    testing::internal::GetCapturedStdout();

    std::map<std::string, std::string> expected = {
        {"cs2404.log", ""},   {"notes.txt", "keep\n"}, {"cs2402.gz", "not touched"}, {"nodots", "keep too\n"},
        {"sub.log", "<dir>"},  // cannot be compressed, so it stays, and no half .gz is left
    };
    const std::map<std::string, std::string> originals = {
        {"cs2403", big}, {"cs2403151230", "aside\n"}, {"odd name", "spaces\n"}, {long_base, "long\n"}};
    for (const auto& [base, content] : originals) {
        // The compressed bytes are not known beforehand, so they are copied from the directory and
        // checked by unpacking. The final comparison then shows that no original and no partial
        // copy is left.
        expected[base + ".gz"] = listing()[base + ".gz"];
        EXPECT_EQ(gunzip(base + ".gz"), content) << base;
    }
    EXPECT_EQ(listing(), expected);
}

TEST_F(LogFiles, UntrustedClockStartsTheMonthWithoutCompressing) {
    zt::FakeClock clock(local_time(2024, 4, 1));
    clock_trusted_ = false;
    put("cs2403.log", "march\n");
    LogFd = CreatLogFile_YM(clock_trusted_, compressing_);
    ASSERT_NE(LogFd, nullptr);
    EXPECT_FALSE(collect_child());
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"cs2403.log", "march\n"}, {"cs2404.log", ""}}));
}

TEST_F(LogFiles, ClockBefore2000StillGivesALogName) {
    // The 2nd, not the 1st: 14 hours east of UTC, midnight of 2 January is 86400 - 50400 = 36000,
    // while that of 1 January would be a negative time.
    zt::FakeClock clock(local_time(1970, 1, 2));
    clock_trusted_ = false;
    LogFd = CreatLogFile_YM(clock_trusted_, compressing_);
    ASSERT_NE(LogFd, nullptr);
    EXPECT_TRUE(has("cs0001.log"));
}

TEST_F(LogFiles, NoLogDirectoryGivesNoStream) {
    zt::FakeClock clock(local_time(2024, 3, 5));
    fs::remove_all(logs);
    EXPECT_EQ(CreatLogFile_YM(clock_trusted_, compressing_), nullptr);
    EXPECT_EQ(CompressCurrentLogFile(home, compressing_), nullptr);
}

// The stamp is year, month, day, hour and minute, two digits each: at 12:30 on 15 March 2024
// cs2403.log becomes cs2403151230.log, then cs2403151230.gz. The returned stream writes to a new
// cs2403.log.
TEST_F(LogFiles, FullFileIsSetAsideAndCompressed) {
    const time_t t = local_time(2024, 3, 15, 12, 30);
    zt::FakeClock clock(t);
    put("cs2403.log", "full\n");
    const std::string journal = root.path("journal");
    // The mv line is written to LogFd, not to standard output, so LogFd points at a file that can
    // be read back.
    LogFd = fopen(journal.c_str(), "w");

    testing::internal::CaptureStdout();
    FILE* fresh = CompressCurrentLogFile(home, compressing_);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(collect_child());
    const std::string out = testing::internal::GetCapturedStdout();
    fputs("after\n", fresh);
    fclose(fresh);

    EXPECT_EQ(listing()["cs2403.log"], "after\n");
    EXPECT_EQ(gunzip("cs2403151230.gz"), "full\n");
    EXPECT_FALSE(has("cs2403151230.log"));
    const std::string d = logs + "/";  // the directory text ends in '/', the commands add another
    EXPECT_EQ(out, "CompressCurrentLogFile\nbacking_up_old_log\nCommand:  gzip -c " + d + "cs2403151230.log > " + d +
                       "cs2403151230.gz\nCommand:  rm " + d + "cs2403151230.log\n");
    fflush(LogFd);
    EXPECT_EQ(zt::read_file(journal),
              "Command:  mv " + d + "cs2403.log " + d + "cs2403151230.log  " + time_text(t) + "\n");
}

// An empty cs2403.log is kept under its own name. The count of two entries shows that no
// cs2403151230 file appeared, while the older month was still compressed.
TEST_F(LogFiles, EmptyCurrentFileIsNotSetAside) {
    zt::FakeClock clock(local_time(2024, 3, 15, 12, 30));
    put("cs2403.log", "");
    put("cs2402.log", "february\n");
    FILE* fresh = CompressCurrentLogFile(home, compressing_);
    ASSERT_NE(fresh, nullptr);
    fclose(fresh);
    EXPECT_TRUE(collect_child());
    EXPECT_EQ(gunzip("cs2402.gz"), "february\n");
    EXPECT_EQ(listing().size(), 2u);
    EXPECT_TRUE(has("cs2403.log"));
}

// A log may go only once gzip has succeeded. Here it exits with 1, so both files keep their
// content and the partial output disappears.
TEST_F(LogFiles, FailedCompressionKeepsTheLogAndTheOlderArchive) {
    // A gzip that writes part of its output and then fails, as on a full flash.
    root.add_standin("gzip", 1, "echo partial");
    put("cs2403.log", "march\n");
    put("cs2403.gz", "archive from before");
    testing::internal::CaptureStdout();
    compress_old_logs(logs.c_str(), "cs2404.log");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"cs2403.log", "march\n"},
                                                             {"cs2403.gz", "archive from before"}}));
    EXPECT_EQ(root.calls("gzip"), std::vector<std::string>{"-c " + logs + "/cs2403.log"});
}

// cs1303.gz and cs1303.1.gz are taken, so the new archive gets the next free number and becomes
// cs1303.2.gz.
TEST_F(LogFiles, AnArchiveOfTheSameNameIsNeverReplaced) {
    // Every cold boot before the clock is set logs into the same month's file.
    put("cs1303.log", "boot 3\n");
    put("cs1303.gz", "boot 1");
    put("cs1303.1.gz", "boot 2");
    testing::internal::CaptureStdout();
    compress_old_logs(logs.c_str(), "cs2404.log");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(get("cs1303.gz"), "boot 1");
    EXPECT_EQ(get("cs1303.1.gz"), "boot 2");
    EXPECT_EQ(gunzip("cs1303.2.gz"), "boot 3\n");
    EXPECT_FALSE(has("cs1303.log"));
    EXPECT_NE(out.find("Command:  gzip -c " + logs + "/cs1303.log > " + logs + "/cs1303.2.gz\n"), std::string::npos)
        << out;
}

// The lock decides, not the pid in the name: an unlocked copy is removed even if that pid is
// alive, as 1 is. The name must also end in .part and digits alone, so notes.part and
// cs2312.part12x stay.
TEST_F(LogFiles, PartialCopiesOfEndedCompressionsAreRemoved) {
    put("cs2403.part2147483646", "cut short by a power cut");  // no such process
    // After a reboot the pid in a leftover's name may be any live process's.
    put("cs2402.part1", "cut short before a reboot");
    put("cs2401.part" + std::to_string(getpid()), "a compression still running");
    const int running = open((logs + "cs2401.part" + std::to_string(getpid())).c_str(), O_RDONLY | O_CLOEXEC);
    // A flock belongs to the open file, not to the process, so this one also blocks the pass,
    // which opens the file separately in the same process.
    ASSERT_EQ(flock(running, LOCK_EX), 0);
    put("notes.part", "not a copy");
    put("cs2312.part12x", "not a copy either");
    testing::internal::CaptureStdout();
    compress_old_logs(logs.c_str(), "cs2404.log");
    testing::internal::GetCapturedStdout();
    close(running);
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{
                             {"cs2401.part" + std::to_string(getpid()), "a compression still running"},
                             {"notes.part", "not a copy"},
                             {"cs2312.part12x", "not a copy either"}}));
}

// A power cut after the copy took its name and before the log was removed:
// the log is compressed again at the next pass, and must not be archived
// twice.
TEST_F(LogFiles, ALogWhoseArchiveWasMadeBeforeACutIsRemovedNotArchivedAgain) {
    put("cs2403.log", "march\n");
    // A second hard link outside the log directory keeps the file alive when the pass removes its
    // first name. Linking it back gives the same file, not a copy, as after a lost removal.
    const std::string kept = root.path("cs2403.log.kept");
    ASSERT_EQ(link((logs + "cs2403.log").c_str(), kept.c_str()), 0);
    testing::internal::CaptureStdout();
    compress_old_logs(logs.c_str(), "cs2404.log");
    // The streamed call runs only if the assertion fails; otherwise the capture goes on through
    // the second pass and ends after it.
    ASSERT_TRUE(has("cs2403.gz") && !has("cs2403.log")) << testing::internal::GetCapturedStdout();
    const std::string archive = get("cs2403.gz");
    // The cut: the log's removal never reached the flash.
    ASSERT_EQ(link(kept.c_str(), (logs + "cs2403.log").c_str()), 0);
    compress_old_logs(logs.c_str(), "cs2404.log");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"cs2403.gz", archive}}));
    EXPECT_EQ(gunzip("cs2403.gz"), "march\n");
}

// A power cut between the set-aside's link and its unlink leaves the full
// log under both names; the start must not set the lines aside a second time.
TEST_F(LogFiles, ACurrentLogThatIsAlsoSetAsideStartsAfresh) {
    zt::FakeClock clock(local_time(2024, 3, 15, 12, 31));
    put("cs2403.log", "full\n");
    // Both names now lead to one file, so a line appended through cs2403.log would also show up in
    // cs2403151230.log.
    ASSERT_EQ(link((logs + "cs2403.log").c_str(), (logs + "cs2403151230.log").c_str()), 0);
    testing::internal::CaptureStdout();
    LogFd = CreatLogFile_YM(clock_trusted_, compressing_);
    ASSERT_NE(LogFd, nullptr);
    fputs("new\n", LogFd);
    fflush(LogFd);
    ASSERT_TRUE(collect_child()) << "an empty current log: the set-aside one is compressed";
    testing::internal::GetCapturedStdout();
    const auto files = listing();
    EXPECT_EQ(files.size(), 2U);
    EXPECT_EQ(get("cs2403.log"), "new\n");
    EXPECT_EQ(gunzip("cs2403151230.gz"), "full\n");
}

// The name cs2403151230.log is taken, so nothing is moved and the returned stream appends to
// cs2403.log.
TEST_F(LogFiles, ALogSetAsideInTheSameMinuteIsNotReplaced) {
    zt::FakeClock clock(local_time(2024, 3, 15, 12, 30));
    put("cs2403151230.log", "set aside first\n");
    put("cs2403.log", "full again\n");
    testing::internal::CaptureStdout();
    FILE* fresh = CompressCurrentLogFile(home, compressing_);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(fresh, nullptr);
    fputs("more\n", fresh);
    fclose(fresh);
    // Whether a child was started is left open. If one was, it must end before the check below,
    // which accepts the earlier log plain or compressed.
    collect_child();
    EXPECT_EQ(get("cs2403.log"), "full again\nmore\n") << "the current file goes on until the next minute";
    EXPECT_TRUE(has("cs2403151230.log") ? get("cs2403151230.log") == "set aside first\n"
                                        : gunzip("cs2403151230.gz") == "set aside first\n");
}

TEST_F(LogFiles, UnreadableDirectoryIsReported) {
    testing::internal::CaptureStderr();
    compress_old_logs((logs + "missing").c_str(), "cs2404.log");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't read " + logs + "missing\n");
}

}  // namespace
