// The poller's side of the job exchange: the archive job relaying answers to
// the board process and the SU, its ten-second rules, its bound on a silent
// or ended archive process, and whole exports with the archive process forked
// for real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "channel_records.h"
#include "archive_rig.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "common/platform.h"
#include "frame_stamps.h"
#include "jobs/archive/archive_daemon.h"
#include "jobs/archive/export_file.h"
#include "jobs/archive/usb_sticks.h"
#include "jobs/board/poller_watch.h"
#include "jobs/poller/archive_service.h"
#include "jobs/poller/channel_writer.h"
#include "jobs/poller/device_transaction.h"
#include "jobs/poller/poller_process.h"
#include "process.h"
#include "unit_root.h"

namespace {

namespace fs = std::filesystem;
using zt::Bytes;
constexpr time_t kStart = 1710505800;
constexpr uint8_t kSu = 3;

// The SU: identification-word writes are recorded with the time they were
// made and echoed; settings reads are counted (the writer ran).
struct SuLog {
    std::vector<uint16_t> status_writes;
    std::vector<time_t> status_write_at;
    int settings_reads = 0;
};
SuLog* g_su = nullptr;

int scripted_su(const uint8_t* request, int len, FrameBuf reply) {
    if (request[1] == 0x16 && request[3] == DW_ARCHIVE_STATUS - DW_ID_BLOCK) {
        g_su->status_writes.push_back(static_cast<uint16_t>(request[4] << 8 | request[5]));
        g_su->status_write_at.push_back(zt::StampClock::peek());
    }
    if (request[1] == 0x14) ++g_su->settings_reads;
    if (request[1] != 0x16) return 0;
    std::copy(request, request + len, reply.begin());
    return len;
}

class ArchiveJob : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = zt::archive_root();
        DataRegs[DW_SU_ADDRESS] = kSu;
        DataRegs[DW_SETTINGS_LEN] = 5;
        sem2 = nullptr;
        ASSERT_EQ(pipe2(channel_, O_NONBLOCK), 0);
        poller_.to_server_fifo = channel_[1];
        poller_.seams.frame_written = [] {};
        poller_.seams.device_transaction = scripted_su;
        g_su = &su_;
        ASSERT_EQ(pipe2(poller_.archive_pipes_Raj_WD, O_NONBLOCK), 0);
        ASSERT_EQ(pipe2(poller_.archive_pipes_RD_Waj, O_NONBLOCK), 0);
        poller_.OldArchServerTime = kStart;
    }
    void TearDown() override {
        if (poller_.archive_daemon_process_pid > 0) {
            kill(poller_.archive_daemon_process_pid, SIGKILL);
            waitpid(poller_.archive_daemon_process_pid, nullptr, 0);
        }
        poller_.archive_daemon_process_pid = -1;
        clock_.reset();
        poller_.seams.device_transaction = rs485_transaction;
        poller_.seams.frame_written = [] {};
        for (int* p : {poller_.archive_pipes_Raj_WD, poller_.archive_pipes_RD_Waj, channel_}) {
            close(p[0]);
            close(p[1]);
            p[0] = p[1] = -1;
        }
        poller_.to_server_fifo = -1;
        g_su = nullptr;
        home.clear();
        root_.reset();
        zt::unit_root();
    }

    // The clock: moved on by tick_us at every reading. Answers are not stamped here:
    // the poller reads them itself.
    void tick(long long tick_us) {
        clock_.reset();
        clock_ = std::make_unique<zt::StampClock>(kStart, -1, tick_us); }

    void answer(uint8_t code, uint8_t d1 = 0) {
        const uint8_t m[3] = {code, d1, 0};
        ASSERT_EQ(write(poller_.archive_pipes_Raj_WD[1], m, 3), 3);
    }
    // The archive-status values the board process was sent, in order.
    std::vector<uint16_t> board_statuses() {
        std::vector<uint16_t> out;
        Bytes stream;
        std::array<uint8_t, 4096> piece{};
        for (ssize_t n; (n = read(channel_[0], piece.data(), piece.size())) > 0;) stream.insert(stream.end(), piece.begin(), piece.begin() + n);
        const auto frames = zt::channel_frames(stream);
        EXPECT_TRUE(frames.has_value()) << "the channel holds whole records";
        for (const Bytes& f : frames.value_or(std::vector<Bytes>{}))
            if (f.size() == 8 && f[3] == DW_ARCHIVE_STATUS) out.push_back(f[5]);
        return out;
    }
    Bytes commands() {
        Bytes out(8192);
        const ssize_t n = read(poller_.archive_pipes_RD_Waj[0], out.data(), out.size());
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

    // An archive process that lives but never answers: the test answers in its place.
    pid_t silent_archive_process() {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) pause();
        }
        poller_.archive_daemon_process_pid = pid;
        return pid;
    }

    std::unique_ptr<zt::SimRoot> root_;
    std::unique_ptr<zt::StampClock> clock_;
    SuLog su_;
    int channel_[2] = {-1, -1};
    ::Poller poller_;
};

TEST_F(ArchiveJob, RelaysAnExportToBoardAndSuAndClearsItTenSecondsLater) {
    tick(1000000);
    ASSERT_GT(silent_archive_process(), 0);
    poller_.archive_ready = 1;
    poller_.Settings_blok = zt::settings_block({});
    poller_.Settings_blok_size = static_cast<int32_t>(poller_.Settings_blok.size());
    answer(COPY_FILES_REQ);
    answer(COPY_FILES_PROCESS, 37);
    answer(COPY_FILES_PROCESS, 38);
    answer(COPY_FILES_END);
    archive_job(poller_);
    EXPECT_EQ(board_statuses(), (std::vector<uint16_t>{101, 37, 38, 102, 0}));
    EXPECT_EQ(su_.status_writes, (std::vector<uint16_t>{101, 37, 38, 102})) << "the 0 reaches the board only";
    EXPECT_EQ(DataRegs[DW_ARCHIVE_STATUS], 0);
    EXPECT_GE(zt::StampClock::peek() - poller_.OldArchServerTime, 10);
    EXPECT_LT(zt::StampClock::peek() - poller_.OldArchServerTime, 12);
    EXPECT_EQ(su_.settings_reads, 0) << "the writer waits while an export is under way";
    Bytes want{COPY_FILES_CONFIR, static_cast<uint8_t>(poller_.Settings_blok_size >> 8),
               static_cast<uint8_t>(poller_.Settings_blok_size & 0xFF)};
    want.insert(want.end(), poller_.Settings_blok.begin(), poller_.Settings_blok.end());
    EXPECT_EQ(commands(), want);
}

TEST_F(ArchiveJob, RequestBeforeTheArchiveIsReadyIsDenied) {
    tick(0);
    poller_.archive_ready = 0;
    answer(COPY_FILES_REQ);
    archive_job(poller_);
    EXPECT_EQ(commands(), (Bytes{COPY_FILES_DENIED, 0, 0}));
    EXPECT_TRUE(board_statuses().empty());
    EXPECT_TRUE(su_.status_writes.empty());
    EXPECT_EQ(poller_.OldArchServerTime, kStart);
}

TEST_F(ArchiveJob, TenSecondRulesForTheWriterAndAFinalStatus) {
    const struct {
        const char* name;
        time_t last;        // OldArchServerTime
        uint16_t status;    // as the SU reports it
        bool writer;
        std::vector<uint16_t> board;
    } cases[] = {
        {"first call after start", 0, 0, true, {}},
        {"nine seconds", kStart - 9, 0, false, {}},
        {"ten seconds", kStart - 10, 0, true, {}},
        {"clock set back", kStart + 3600, 0, true, {}},
        {"SU still holds 102", kStart - 600, 102, false, {0}},
        {"SU still holds 104", kStart - 600, 104, false, {0}},
        {"102 within ten seconds of the last answer", kStart - 9, 102, false, {0}},
    };
    tick(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        su_ = SuLog{};
        poller_.OldArchServerTime = c.last;
        DataRegs[DW_ARCHIVE_STATUS] = c.status;
        if (std::string(c.name).find("within") != std::string::npos) {
            // The job stays until the ten seconds are over: let time run.
            tick(1000000);
        }
        archive_job(poller_);
        EXPECT_EQ(su_.settings_reads > 0, c.writer);
        EXPECT_EQ(board_statuses(), c.board);
        EXPECT_TRUE(su_.status_writes.empty());
        EXPECT_EQ(DataRegs[DW_ARCHIVE_STATUS], 0);
    }
}

TEST_F(ArchiveJob, SilentArchiveProcessIsGivenUpAfterTheBound) {
    tick(5000000);
    const pid_t silent = silent_archive_process();
    DataRegs[DW_ARCHIVE_STATUS] = 50;
    poller_.export_handed_over = 1;
    const time_t begun = zt::StampClock::peek();
    archive_job(poller_);
    EXPECT_EQ(board_statuses(), (std::vector<uint16_t>{EXPORT_FAILED, EXPORT_ENDED, 0}));
    ASSERT_EQ(su_.status_writes, (std::vector<uint16_t>{EXPORT_FAILED, EXPORT_ENDED})) << "failed, then ended, as any failed export";
    EXPECT_GE(su_.status_write_at[0] - begun, ARCHIVE_ANSWER_LIMIT_S);
    // The clock moves 5 s a reading: the job's own readings (its start, the
    // write gate) put the failure a reading or two past the bound.
    EXPECT_LE(su_.status_write_at[0] - begun, ARCHIVE_ANSWER_LIMIT_S + 10);
    EXPECT_EQ(DataRegs[DW_ARCHIVE_STATUS], 0) << "the job has returned: polling resumes";
    EXPECT_EQ(poller_.archive_daemon_process_pid, silent) << "a silent process is not replaced";
}

// The SU keeps the last export status it was told: a poller that starts
// after a power cut (or a kill) in the middle of an export reads a progress
// value it never set. Nobody carries that export on; it is failed at once,
// not after the silence bound, and the writer's records are not held back.
TEST_F(ArchiveJob, AnExportStatusLeftByAnEarlierPollerIsFailedAtOnce) {
    tick(5000000);
    const pid_t silent = silent_archive_process();
    DataRegs[DW_ARCHIVE_STATUS] = 50;
    poller_.export_handed_over = 0;
    const time_t begun = zt::StampClock::peek();
    archive_job(poller_);
    EXPECT_EQ(board_statuses(), (std::vector<uint16_t>{EXPORT_FAILED, EXPORT_ENDED, 0}));
    ASSERT_EQ(su_.status_writes, (std::vector<uint16_t>{EXPORT_FAILED, EXPORT_ENDED}));
    EXPECT_LT(su_.status_write_at[0] - begun, ARCHIVE_ANSWER_LIMIT_S);
    EXPECT_EQ(poller_.archive_daemon_process_pid, silent) << "the archive process of this poller stays";
}

TEST_F(ArchiveJob, TheBoardHearsThePollerThroughAnExportsLongestQuietStretch) {
    // The archive process silent up to the job's bound on it, then the ten
    // seconds of the final status: the longest the job stays without an
    // answer to relay. The board must not take that for a stuck poller.
    tick(1000000);
    silent_archive_process();
    DataRegs[DW_CONNECTION] = 1;
    DataRegs[DW_ARCHIVE_STATUS] = 50;
    poller_.export_handed_over = 1;
    const zt::FrameStamps frames(poller_);
    const time_t begun = zt::StampClock::peek();
    archive_job(poller_);
    const time_t ended = zt::StampClock::peek();
    ASSERT_GT(ended - begun, ARCHIVE_ANSWER_LIMIT_S);
    const time_t longest = zt::FrameStamps::longest_silence(begun, ended);
    // The clock moves a second at every reading, a few of them a pass of the
    // job's loop: a keepalive may come a pass late.
    EXPECT_LE(longest, 2 * CHANNEL_KEEPALIVE_S);
    EXPECT_LT(longest, POLLER_SILENCE_LIMIT_S);
    // The repeats carry the status as it stands: the board's word only ever
    // changes as the export goes.
    std::vector<uint16_t> changes;
    for (uint16_t s : board_statuses())
        if (changes.empty() || changes.back() != s) changes.push_back(s);
    EXPECT_EQ(changes, (std::vector<uint16_t>{50, EXPORT_FAILED, EXPORT_ENDED, 0}));
}

// Starts the archive process for real, its output into a file of the root.
class ArchiveJobWithProcess : public ArchiveJob {
protected:
    void start() {
        const std::string out = root_->path("archive.out");
        fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
        // Its own pipes, as the poller makes them.
        for (int* p : {poller_.archive_pipes_Raj_WD, poller_.archive_pipes_RD_Waj}) {
            close(p[0]);
            close(p[1]);
            p[0] = p[1] = -1;
        }
        const int rc = ArchiveDaemonStart(poller_);
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        ASSERT_EQ(rc, 0);
        ASSERT_GT(poller_.archive_daemon_process_pid, 0);
        ASSERT_TRUE(zt::eventually([&] { return zt::read_file(out).find("Archive daemon started...\n") != std::string::npos; }));
    }
    bool answer_waiting() const {
        pollfd p{poller_.archive_pipes_Raj_WD[0], POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    void plug(const std::string& name) { zt::write_file(root_->path("dev/" + name), ""); }
};

TEST_F(ArchiveJobWithProcess, WholeExportFromStickToStatusZero) {
    tick(1000000);
    zt::write_file(home + "ARCHIVES/zrn_arch", zt::register_text(20800, 2));
    plug("sda");  // present at the start: never served
    start();
    poller_.archive_ready = 1;
    poller_.Settings_blok = zt::settings_block({});
    poller_.Settings_blok_size = static_cast<int32_t>(poller_.Settings_blok.size());
    plug("sdb");
    ASSERT_TRUE(zt::eventually([&] { return answer_waiting(); }));
    archive_job(poller_);
    const std::vector<uint16_t> board = board_statuses();
    ASSERT_GE(board.size(), 4u);
    EXPECT_EQ(board.front(), 101);
    EXPECT_EQ(board[board.size() - 2], 102);
    EXPECT_EQ(board.back(), 0);
    const std::vector<uint16_t> progress(board.begin() + 1, board.end() - 2);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(su_.status_writes, std::vector<uint16_t>(board.begin(), board.end() - 1));
    const std::string file = root_->path("usb/sdb/VEL/KYCT_31/CKB_556/") + export_file_name(1, 24, 0x0305, 14, 0x0709);
    EXPECT_EQ(zt::read_file(file).size(), 1275u + 20800u + 2u);
    EXPECT_FALSE(zt::exists(root_->path("usb/sda")));
    for (const std::string& call : root_->calls("mount")) EXPECT_EQ(call.find("dev/sda"), std::string::npos) << call;
}

TEST_F(ArchiveJobWithProcess, StickFailingMidExportShows104Then102) {
    tick(1000000);
    zt::write_file(home + "ARCHIVES/zrn_arch", zt::register_text(20800, 2));
    // The archive process inherits a stick that is pulled out after 3000
    // bytes: its device node goes, and every write from then on fails.
    poller_.archive_io = zt::FailingStick::arm(3000, root_->path("dev/sda"));
    start();
    poller_.archive_ready = 1;
    poller_.Settings_blok = zt::settings_block({});
    poller_.Settings_blok_size = static_cast<int32_t>(poller_.Settings_blok.size());
    plug("sda");
    ASSERT_TRUE(zt::eventually([&] { return answer_waiting(); }));
    archive_job(poller_);
    const std::vector<uint16_t> board = board_statuses();
    ASSERT_GE(board.size(), 4u);
    EXPECT_EQ(board.front(), 101);
    EXPECT_EQ(board[board.size() - 3], EXPORT_FAILED);
    EXPECT_EQ(board[board.size() - 2], 102);
    EXPECT_EQ(board.back(), 0);
    EXPECT_EQ(su_.status_writes, std::vector<uint16_t>(board.begin(), board.end() - 1));
}

TEST_F(ArchiveJobWithProcess, KilledArchiveProcessFailsTheExportAndIsReplaced) {
    tick(1000000);
    start();
    const pid_t first = poller_.archive_daemon_process_pid;
    ASSERT_EQ(kill(first, SIGKILL), 0);
    DataRegs[DW_ARCHIVE_STATUS] = 37;
    poller_.export_handed_over = 1;
    const time_t begun = zt::StampClock::peek();
    archive_job(poller_);
    EXPECT_EQ(board_statuses(), (std::vector<uint16_t>{EXPORT_FAILED, EXPORT_ENDED, 0}));
    ASSERT_EQ(su_.status_writes, (std::vector<uint16_t>{EXPORT_FAILED, EXPORT_ENDED}));
    EXPECT_LT(su_.status_write_at[0] - begun, ARCHIVE_ANSWER_LIMIT_S) << "an ended process is not waited for";
    EXPECT_EQ(poller_.archive_daemon_process_pid, -1);

    // The next archive job starts a new one, and it serves a stick.
    const std::string out = root_->path("archive.out");
    const int saved = dup(STDOUT_FILENO);
    const int fd = open(out.c_str(), O_WRONLY | O_APPEND);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    archive_job(poller_);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    ASSERT_GT(poller_.archive_daemon_process_pid, 0);
    EXPECT_NE(poller_.archive_daemon_process_pid, first);
    const std::string started = "Archive daemon started...\n";
    ASSERT_TRUE(zt::eventually([&] {
        const std::string text = zt::read_file(out);
        return text.find(started, text.find(started) + 1) != std::string::npos;
    }));
    plug("sda");
    ASSERT_TRUE(zt::eventually([&] { return answer_waiting(); }));
    std::array<uint8_t, 3> m{};
    ASSERT_EQ(read(poller_.archive_pipes_Raj_WD[0], m.data(), m.size()), 3);
    EXPECT_EQ(m[0], COPY_FILES_REQ);
}

TEST_F(ArchiveJobWithProcess, ArchiveProcessEndsWithItsPoller) {
    // A stand-in board that adopts orphans: its poller starts the archive
    // process and ends; the archive process must then end by SIGTERM.
    const pid_t board = fork();
    if (board == 0) {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        int pids[2];
        if (pipe(pids) != 0) _exit(2);
        const pid_t poller = fork();
        if (poller == 0) {
            poller_.archive_pipes_Raj_WD[0] = poller_.archive_pipes_Raj_WD[1] = -1;
            poller_.archive_pipes_RD_Waj[0] = poller_.archive_pipes_RD_Waj[1] = -1;
            if (freopen("/dev/null", "w", stdout) == nullptr || ArchiveDaemonStart(poller_) != 0) _exit(3);
            if (write(pids[1], &poller_.archive_daemon_process_pid, sizeof(pid_t)) != sizeof(pid_t)) _exit(4);
            _exit(0);
        }
        pid_t archive = -1;
        if (read(pids[0], &archive, sizeof archive) != sizeof archive) _exit(5);
        waitpid(poller, nullptr, 0);
        // Where the orphan comes to this stand-in its end is read from its
        // status; where it cannot (an emulator that keeps the subreaper
        // request from the kernel), the orphan goes to init, and its pid
        // gone within the wait is all that can be seen.
        for (int tries = 0; tries < 500; ++tries) {
            int status = 0;
            if (waitpid(archive, &status, WNOHANG) == archive) {
                // Ended by the poller's death, or by seeing at its start that
                // the poller was already gone.
                const bool by_poller = (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ||
                                       (WIFEXITED(status) && WEXITSTATUS(status) == 0);
                _exit(by_poller ? 0 : 7);
            }
            if (kill(archive, 0) != 0 && errno == ESRCH) _exit(0);
            usleep(10000);
        }
        _exit(6);
    }
    ASSERT_GT(board, 0);
    int status = 0;
    const bool ended = zt::eventually([&] { return waitpid(board, &status, WNOHANG) == board; });
    if (!ended) {
        kill(board, SIGKILL);
        waitpid(board, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the archive process outlived its poller";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
