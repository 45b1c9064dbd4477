// The objects the board's processes meet through: what is planted at their
// paths is never followed or trusted, locks are never waited on for good,
// and the board message queue cannot be blocked or written by strangers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "base/serial_line.h"
#include "child_run.h"
#include "fake_clock.h"
#include "jobs/board/board_process.h"
#include "jobs/board/poller_watch.h"
#include "jobs/poller/channel_writer.h"
#include "jobs/poller/device_requests.h"
#include "jobs/poller/device_transaction.h"
#include "jobs/poller/poller.h"
#include "jobs/poller/poller_process.h"
#include "jobs/poller/protocol_reads.h"
#include "rtu/crc16.h"
#include "rtu/reception.h"
#include "scoped_root.h"

namespace {

// Looks at the path itself, not at what a symlink there points to. The result of lstat is not
// checked: for a missing path the zeroed struct comes back, whose mode 0 is neither a regular file
// nor a FIFO.
struct stat lstat_of(const std::string& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st;
}

class Ipc : public testing::Test {
protected:
    std::string at(const std::string& name) const { return root.path("tmp/" + name); }
    // A file elsewhere that a planted symlink points at.
    std::string victim() const {
        // The mode is set by chmod so that it is 0600 whatever the umask, which the later check
        // relies on.
        const std::string v = root.path("victim");
        zt::write_file(v, "secret\n");
        chmod(v.c_str(), 0600);
        return v;
    }
    // A write or truncation through a planted link would change the text, and a chmod to another
    // mode would change the permissions, so both are compared.
    void expect_victim_untouched(const std::string& v) const {
        EXPECT_EQ(zt::read_file(v), "secret\n");
        EXPECT_EQ(lstat_of(v).st_mode & 0777, 0600u);
    }

    zt::ScopedRoot root;
};

TEST_F(Ipc, KeyFileIsNeverFollowedAndOwnerOnly) {
    const std::string key = at("settings");
    const std::string v = victim();
    ASSERT_EQ(symlink(v.c_str(), key.c_str()), 0);
    make_key_file(key);
    expect_victim_untouched(v);
    // lstat does not follow links, so a regular file here means the planted link itself is gone
    // from the path.
    EXPECT_TRUE(S_ISREG(lstat_of(key).st_mode));
    EXPECT_EQ(lstat_of(key).st_mode & 0777, 0600u);
    EXPECT_EQ(lstat_of(key).st_size, 0);

    // The board's own file is emptied in place: the queue's key stays the same.
    zt::write_file(key, "stale");
    chmod(key.c_str(), 0777);
    // ftok builds its key partly from the inode number. A file deleted and made again could get
    // another inode, and processes using the old and new keys would then meet at different queues.
    const ino_t inode = lstat_of(key).st_ino;
    make_key_file(key);
    EXPECT_EQ(lstat_of(key).st_ino, inode);
    EXPECT_EQ(lstat_of(key).st_size, 0);
    EXPECT_EQ(lstat_of(key).st_mode & 0777, 0600u);
}

TEST_F(Ipc, OnlyTheBoardsOwnFifoIsTaken) {
    const std::string v = victim();
    struct Planted {
        const char* what;
        std::function<void(const std::string&)> plant;
    };
    // A fatal assertion inside one of these lambdas returns from the lambda only, so the loop
    // still goes on with that case. The chown to another user needs the privilege to give files
    // away, so the test has to run as root.
    const Planted cases[] = {
        {"a regular file", [](const std::string& p) { zt::write_file(p, "planted"); }},
        {"a symlink", [&](const std::string& p) { ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0); }},
        {"another user's FIFO",
         [](const std::string& p) {
             ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
             ASSERT_EQ(chown(p.c_str(), 4321, 4321), 0);
         }},
        {"the board's FIFO open to all", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
    };
    for (const Planted& c : cases) {
        const std::string fifo = at("fifo_chanel");
        // Clears what the previous case left, since mkfifo and symlink both fail on a path that
        // exists.
        unlink(fifo.c_str());
        c.plant(fifo);
        // O_NONBLOCK lets a read-only open of a FIFO return at once; without it the open would
        // wait for a writer that never comes. The board's own FIFO is accepted here even with its
        // wide mode, which is narrowed to 0600 by make_private_fifo below.
        EXPECT_EQ(open_private_fifo(fifo, O_RDONLY | O_NONBLOCK) >= 0, std::string(c.what) == "the board's FIFO open to all")
            << c.what << ": opened only when it is the board's own FIFO";
        ASSERT_TRUE(make_private_fifo(fifo)) << c.what;
        const struct stat st = lstat_of(fifo);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
        EXPECT_EQ(st.st_uid, geteuid()) << c.what;
        const int fd = open_private_fifo(fifo, O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0) << c.what;
        close(fd);
    }
    expect_victim_untouched(v);

    // A symlink to the board's own FIFO is not the FIFO.
    const std::string link = at("to_monitor_fifo");
    // The link's target would pass on type, owner and mode by now, so a refusal can only come from
    // the path being a link.
    ASSERT_EQ(symlink(at("fifo_chanel").c_str(), link.c_str()), 0);
    EXPECT_EQ(open_private_fifo(link, O_RDONLY | O_NONBLOCK), -1);
}

TEST_F(Ipc, BoardQueueIsOwnerOnlyAndNeverBlockedByAnOversizedMessage) {
    const std::string key_file = at("settings");
    make_key_file(key_file);
    // ftok needs the file to exist, so the key file is made first.
    const key_t key = ftok(key_file.c_str(), 42);
    ASSERT_NE(key, -1);
    // Left by an older run, writable by anyone.
    const int old = msgget(key, IPC_CREAT | 0666);
    ASSERT_GE(old, 0);
    int q = create_board_queue(key);
    ASSERT_GE(q, 0);
    msqid_ds ds{};
    ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
    EXPECT_EQ(create_board_queue(key), q) << "the board's own queue is kept";

    // The text must be longer than the receiver's buffer. A plain msgrcv would fail with E2BIG and
    // leave such a message at the head of the queue, where it would hold up the good one behind
    // it.
    struct {
        long mtype;
        char mtext[5000];
    } big{};
    big.mtype = 1;
    memset(big.mtext, 'B', sizeof big.mtext);
    ASSERT_EQ(msgsnd(q, &big, sizeof big.mtext, 0), 0);
    BoardMsg good{};
    good.mtype = 1;
    strcpy(good.mtext, "0001abcd");
    ASSERT_EQ(msgsnd(q, &good, MSG_TEXT_SIZE, 0), 0);

    BoardMsg got{};
    // A known text in the buffer shows whether any of the 5000 bytes reach it.
    strcpy(got.mtext, "last settings");
    testing::internal::CaptureStdout();
    EXPECT_EQ(receive_board_queue(q, key, &got, sizeof got.mtext), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Board message too long, dropped\n");
    EXPECT_STREQ(got.mtext, "last settings") << "nothing of the dropped message is kept";
    // The count is the size that was sent, MSG_TEXT_SIZE, not the 8 characters of the string.
    EXPECT_EQ(receive_board_queue(q, key, &got, sizeof got.mtext), MSG_TEXT_SIZE);
    EXPECT_STREQ(got.mtext, "0001abcd");
    ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 0u);

    // A queue made anew (a restarted poller) is found again.
    ASSERT_EQ(msgctl(q, IPC_RMID, nullptr), 0);
    const int fresh = create_board_queue(key);
    ASSERT_GE(fresh, 0);
    // Starts from the id of the removed queue. The call still returns -1, as the new queue is
    // empty, but it replaces the caller's id, so a later receive reads the right queue.
    int attached = q;
    EXPECT_EQ(receive_board_queue(attached, key, &got, sizeof got.mtext), -1);
    EXPECT_EQ(attached, fresh);
    // System V queues outlive the process, so the test removes its own.
    msgctl(fresh, IPC_RMID, nullptr);
}

TEST(LockWait, BoundedAndWatchingWhileItWaits) {
    sem_t s;
    // The count starts at 0 and nobody posts, so the first wait can end only by its time limit.
    ASSERT_EQ(sem_init(&s, 0, 0), 0);
    // Static, so that the lambda can reach it without a capture; set to 0 separately because a
    // static keeps its value if the test is repeated in one process.
    static int ticks;
    ticks = 0;
    const LockWait counting{[](void*) { ++ticks; }, nullptr};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(sem_take_within(&s, 2, counting));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 2.0);
    EXPECT_LT(waited, 3.5);
    EXPECT_GE(ticks, 1);

    // A tick that frees the lock (a dead holder found) ends the wait.
    static sem_t* shared;
    shared = &s;
    const LockWait freeing{[](void*) { sem_post(shared); }, nullptr};
    EXPECT_TRUE(sem_take_within(&s, 5, freeing));
    sem_destroy(&s);
}

class PollerWatch : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sem_init(&lock_, 0, 1), 0);
        sem = &lock_;
        fresh();
    }
    // A board process as started, whose new pollers are only counted.
    void fresh() {
        // A new BoardProcess drops the pid, counters and times of an earlier case. The start count
        // is static, shared with the lambda that captures nothing, so it must be reset by hand.
        board_ = BoardProcess{};
        started = 0;
        board_.seams.start_poller = [](BoardProcess&) {
            ++started;
            return 0;
        };
        // Starts as connected, so that a drop to 0 shows the watch has cleared it.
        DataRegs[DW_CONNECTION] = 1;
    }
    void TearDown() override {
        // The global pointer is cleared first, so it never points at a destroyed semaphore.
        sem = nullptr;
        sem_destroy(&lock_);
    }
    // A "poller" that takes the port lock and dies holding it.
    void poller_dies_holding_the_lock() {
        const pid_t pid = fork();
        if (pid == 0) {
            sem_wait(sem);
            _exit(0);
        }
        board_.modbus_daemon_process_pid = pid;
    }
    // Passes of the loop until the watch has seen the end.
    bool watched(bool quiet = true) {
        // A child just forked may not have ended yet, so one pass is not enough. Each quiet pass
        // opens and closes its own capture, because gtest allows only one capture of stdout at a
        // time; a caller must not hold one open. Pass false when the output itself is to be
        // examined.
        return zt::eventually([this, quiet] {
            if (quiet) testing::internal::CaptureStdout();
            const bool ended = watch_poller(board_);
            if (quiet) testing::internal::GetCapturedStdout();
            return ended;
        });
    }

    sem_t lock_;
    static inline int started = 0;
    BoardProcess board_;
};

TEST_F(PollerWatch, ADeadPollerIsCollectedItsLockFreedAndANewOneStarted) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    board_.modbus_daemon_process_pid = child;
    // Taken by the test process itself: after fork a child has its own copy of lock_, and a wait
    // there would not lower this count.
    EXPECT_EQ(sem_wait(sem), 0) << "the poller took the lock before it died";
    ASSERT_TRUE(watched());
    // With WNOHANG, -1 means there is no such child to wait for, while 0 would mean it still runs.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1) << "collected: no zombie left";
    EXPECT_EQ(DataRegs[DW_CONNECTION], 0) << "not served as live any more";
    int value = 0;
    sem_getvalue(sem, &value);
    EXPECT_EQ(value, 1) << "the lock it held is free";
    EXPECT_EQ(started, 1);

    // A live poller is left alone.
    const pid_t alive = fork();
    if (alive == 0) {
        pause();
        _exit(0);
    }
    board_.modbus_daemon_process_pid = alive;
    DataRegs[DW_CONNECTION] = 1;
    EXPECT_FALSE(watch_poller(board_));
    EXPECT_EQ(DataRegs[DW_CONNECTION], 1);
    kill(alive, SIGKILL);
    waitpid(alive, nullptr, 0);
}

TEST_F(PollerWatch, TheFourthEndWithinTenMinutesRebootsTheBoard) {
    zt::ScopedRoot root;  // no reboot stand-in: "Command not run: reboot"
    const zt::ChildRun r = zt::run_in_child(root.dir(), [&] {
        zt::FakeClock clock(1700000000);  // every end at the same moment
        // With three ends allowed, k runs from 0 to 3. The fourth pass reboots inside the watch,
        // so its "survived" line is never printed.
        for (int k = 0; k < POLLER_ENDS_ALLOWED + 1; ++k) {
            poller_dies_holding_the_lock();
            if (!watched(false)) _exit(3);
            printf("end %d survived\n", k + 1);
        }
    });
    EXPECT_NE(r.out.find("end 3 survived\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("end 4 survived\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Modbus daemon ended, restarting\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MB master connection error max = "), std::string::npos) << r.out;
    EXPECT_TRUE(r.rebooted);

    // Ends spread wider than the window are passing faults.
    const zt::ChildRun spread = zt::run_in_child(root.dir(), [&] {
        zt::FakeClock clock(1700000000);
        for (int k = 0; k < 6; ++k) {
            poller_dies_holding_the_lock();
            if (!watched(false)) _exit(3);
            // Six ends are more than the allowance, but any four in a row span three half windows,
            // one and a half times the window, so the old ones must be forgotten.
            clock.advance(POLLER_ENDS_WINDOW_S / 2);
        }
        printf("all survived\n");
    });
    EXPECT_NE(spread.out.find("all survived\n"), std::string::npos) << spread.out;
    EXPECT_FALSE(spread.rebooted);
}

TEST_F(PollerWatch, APollerSilentBeyondTheBoundWhileTheSuIsFoundIsKilledCollectedAndReplaced) {
    // What happens between two looks of the watch: so many seconds pass, of
    // which the board held the poller off at the write gate for `held`, and
    // then frames arrive or not.
    struct Step {
        long seconds;
        bool frames;
        long held = 0;
    };
    // Expected values follow the bound. In the last case each step adds 10 - 1 = 9 seconds of
    // silence; were the bound 30, 30 / 9 + 1 = 4 steps would give 36, while three steps give 27
    // and no kill.
    constexpr long kBound = POLLER_SILENCE_LIMIT_S;
    const struct {
        const char* name;
        uint16_t connection;
        std::vector<Step> steps;
        long said;  // the silence the kill names; 0: not killed
    } cases[] = {
        {"silent exactly the bound", 1, {{kBound, false}}, 0},
        {"silent a second over it", 1, {{kBound + 1, false}}, kBound + 1},
        {"searching, silent for ten minutes", 0, {{600, false}}, 0},
        {"frames just inside the bound, for ten minutes", 1, std::vector<Step>(600 / kBound, Step{kBound, true}), 0},
        {"heard, then silent past the bound", 1, {{20, true}, {kBound, false}, {1, false}}, kBound + 1},
        {"held at the gate for a minute: not its silence", 1, {{25, false}, {60, false, 60}, {5, false}}, 0},
        {"writes forwarded every ten seconds do not hide a stuck poller",
         1,
         std::vector<Step>(kBound / 9 + 1, Step{10, false, 1}),
         9 * (kBound / 9 + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        zt::FakeClock clock(1700000000);
        const pid_t alive = fork();
        if (alive == 0) {
            pause();
            _exit(0);
        }
        board_.modbus_daemon_process_pid = alive;
        DataRegs[DW_CONNECTION] = c.connection;
        testing::internal::CaptureStdout();
        // No time has passed yet, so the silence in the table is counted from this look.
        bool killed = watch_poller_silence(board_);  // the first look after the poller started
        for (const Step& s : c.steps) {
            clock.advance(s.seconds);
            // The hold and the frames are recorded before the look, as they happened in the time
            // just passed.
            if (s.held > 0) poller_held_off(board_, s.held);
            if (s.frames) ++board_.activity_counter;
            // Once the poller is killed the watch is not called again, so a later step cannot
            // alter the result.
            killed = killed || watch_poller_silence(board_);
        }
        // The capture ends here because watched() below opens its own.
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(killed, c.said > 0) << out;
        if (c.said > 0) {
            EXPECT_NE(out.find("Modbus daemon silent for " + std::to_string(c.said) + " s, killed\n"), std::string::npos)
                << out;
            EXPECT_EQ(DataRegs[DW_CONNECTION], 0) << "not served as live any more";
            // A pid of 0 means the kill already collected the child; otherwise the ordinary watch
            // is run until it does.
            const bool collected = board_.modbus_daemon_process_pid == 0 || watched();
            EXPECT_TRUE(collected);
            EXPECT_EQ(waitpid(alive, nullptr, WNOHANG), -1) << "collected: no zombie left";
            EXPECT_EQ(started, 1) << "a new poller, as for one that ended";
            EXPECT_EQ(board_.poller_end_count, 1) << "counted towards the reboot for too many ends";
        } else {
            // 0 means the child exists and has not ended, so it was not killed; the test then ends
            // and collects it itself.
            EXPECT_EQ(waitpid(alive, nullptr, WNOHANG), 0) << "left alone";
            EXPECT_EQ(DataRegs[DW_CONNECTION], c.connection);
            EXPECT_EQ(started, 0);
            kill(alive, SIGKILL);
            waitpid(alive, nullptr, 0);
        }
    }
}

}  // namespace
