// A hostile neighbour on the same machine: files planted where the board
// makes its own, and messages on its queue that it never asked for.
#include <cstring>

#include "pad.h"

namespace {

using namespace zf;

const std::vector<std::string> kSu = {"--address", "7", "--type", "3"};

struct Message {
    long mtype;
    char mtext[6000];
};

class Neighbours : public Pad {};

TEST_F(Neighbours, OverlongBoardMessageIsDroppedAndTheQueueKeepsMoving) {
    start(kSu);
    // A queue of this key left by an earlier run is taken over or replaced.
    auto mode = [&] {
        msqid_ds ds{};
        return msgctl(board_queue(), IPC_STAT, &ds) == 0 ? static_cast<int>(ds.msg_perm.mode & 0777) : -1;
    };
    ASSERT_TRUE(zt::eventually([&] { return mode() == 0600; }, 15000)) << "mode " << std::oct << mode() << "\n" << diag();
    const int q = board_queue();
    // A failed msgctl gives -1, not 0, so a queue that has been removed cannot pass for an emptied
    // one.
    auto waiting = [&] {
        msqid_ds s{};
        return msgctl(q, IPC_STAT, &s) == 0 ? static_cast<long>(s.msg_qnum) : -1L;
    };

    Message m{1, {}};
    memset(m.mtext, 'x', 5000);
    // The size passed to msgsnd counts mtext alone, without mtype. IPC_NOWAIT makes a full queue
    // fail the assertion at once where the call would otherwise block the test.
    ASSERT_EQ(msgsnd(q, &m, 5000, IPC_NOWAIT), 0);
    EXPECT_TRUE(zt::eventually([&] { return waiting() == 0; }, 10000)) << "the long message is taken off the queue";
    const std::string dropped = "Board message too long, dropped";
    EXPECT_TRUE(wait_out(dropped)) << diag();
    EXPECT_TRUE(zt::eventually([&] { return log().find(dropped) != std::string::npos; })) << log();

    snprintf(m.mtext, sizeof m.mtext, "%s", "settings 0");
    // Ten characters and the terminating NUL make 11 bytes; the x's left further along in the
    // buffer are not sent.
    ASSERT_EQ(msgsnd(q, &m, strlen(m.mtext) + 1, IPC_NOWAIT), 0);
    EXPECT_TRUE(zt::eventually([&] { return waiting() == 0; }, 10000)) << "and the next one too";
}

struct Planted {
    const char* monitor_fifo;  // "file" or "symlink"
    const char* channel_fifo;
};
void PrintTo(const Planted& p, std::ostream* os) { *os << p.monitor_fifo << " / " << p.channel_fifo; }

class PlantedFiles : public Pad, public ::testing::WithParamInterface<Planted> {
protected:
    struct Target {
        std::string path, content;
        mode_t mode;
    };
    // A file elsewhere, with its content and mode.
    Target target(const std::string& name, mode_t mode) const {
        fs::create_directories(root_.path("elsewhere"));
        Target t{root_.path("elsewhere/" + name), "what " + name + " holds\n", mode};
        zt::write_file(t.path, t.content);
        // An explicit chmod sets the exact mode whatever the umask, as the test later compares it
        // bit for bit.
        chmod(t.path.c_str(), mode);
        return t;
    }
    // Any kind other than "file" plants a symlink, and its target joins the list checked at the
    // end: "tmp/fifo_chanel" leads to "elsewhere/fifo_chanel.target".
    void plant(const std::string& rel, const std::string& kind, std::vector<Target>& targets) const {
        if (kind == "file") {
            zt::write_file(root_.path(rel), "planted\n");
        } else {
            targets.push_back(target(fs::path(rel).filename().string() + ".target", 0644));
            fs::create_symlink(targets.back().path, root_.path(rel));
        }
    }
    // lstat describes the link itself, so a symlink leading to a FIFO does not count as one. If
    // the path is missing, the zeroed struct matches no file type and a polling caller tries
    // again.
    static struct stat lstat_of(const std::string& path) {
        struct stat st {};
        lstat(path.c_str(), &st);
        return st;
    }
};

TEST_P(PlantedFiles, BoardMakesItsOwnFilesAndLeavesTheTargetsAlone) {
    std::vector<Target> targets{target("secret", 0600)};
    fs::create_symlink(targets.front().path, root_.path("tmp/settings"));
    plant("tmp/to_monitor_fifo", GetParam().monitor_fifo, targets);
    plant("tmp/fifo_chanel", GetParam().channel_fifo, targets);
    start(kSu);

    for (const char* fifo : {"tmp/to_monitor_fifo", "tmp/fifo_chanel"}) {
        SCOPED_TRACE(fifo);
        EXPECT_TRUE(zt::eventually([&] { return S_ISFIFO(lstat_of(root_.path(fifo)).st_mode); }, 15000)) << diag();
        const struct stat st = lstat_of(root_.path(fifo));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    // Read once without polling, so the board must have replaced the planted link by the time both
    // FIFOs exist.
    const struct stat key = lstat_of(root_.path("tmp/settings"));
    EXPECT_TRUE(S_ISREG(key.st_mode)) << "tmp/settings is the board's own file";
    EXPECT_EQ(key.st_mode & 07777, 0600u);

    // Frames and a heartbeat have been written by now, wherever they went.
    EXPECT_TRUE(zt::eventually([&] { return answered_polls(7) >= 3; }, 20000)) << diag();
    EXPECT_TRUE(wait_out("modbus_master_absent_connection_counter_max", 20000)) << "a minute step\n" << diag();
    for (const Target& t : targets) {
        SCOPED_TRACE(t.path);
        EXPECT_EQ(zt::read_file(t.path), t.content);
        EXPECT_EQ(lstat_of(t.path).st_mode & 07777, t.mode);
    }
}

// The two cases swap the kinds, so each FIFO name is tried both as a file and as a symlink.
INSTANTIATE_TEST_SUITE_P(Faults, PlantedFiles,
                         ::testing::Values(Planted{"file", "symlink"}, Planted{"symlink", "file"}),
                         [](const ::testing::TestParamInfo<Planted>& case_info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // names must be unique; the first case becomes
                             // "monitor_file_channel_symlink".
                             return std::string("monitor_") + case_info.param.monitor_fifo + "_channel_" + case_info.param.channel_fifo;
                         });

}  // namespace
