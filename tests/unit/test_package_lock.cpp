// The probe of dpkg's lock against real locks, taken the ways dpkg, apt and
// others take them, and the reboot's wait for it on a test's clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/package_lock.h"
#include "datagram_sink.h"
#include "fake_clock.h"
#include "sim_root.h"
#include "unit_root.h"

namespace fs = std::filesystem;

namespace {

// A process's own record locks never conflict with itself, so Child needs a second process. An
// open-file-description lock belongs to the open file instead, and conflicts with other
// descriptions even within one process.
enum class Holder { Nobody, Child, ThisProcessOfd };

// A lock on `path`, held for the object's life: by a forked child (as dpkg
// holds it, a process's lock) or by this process through a description of
// its own (an open-file-description lock).
class HeldLock {
public:
    HeldLock(const std::string& path, Holder holder, short type, off_t start = 0, off_t len = 0) {
        if (holder == Holder::Nobody) return;
        // Zeroed as a whole, because F_OFD_SETLK demands an l_pid of 0. A length of 0 reaches to
        // the end of the file however far it grows, so the default start and length lock the whole
        // file.
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = start;
        fl.l_len = len;
        if (holder == Holder::ThisProcessOfd) {
            fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
            locked_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &fl) == 0;
            return;
        }
        // One pipe brings the child's one-byte verdict back. The other never carries data: closing
        // its write end is the signal for the child to end.
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            // The child must drop its own copy of this write end, or its read below would never
            // see end of file and let_go() would wait for it forever.
            close(release[1]);
            const int fd = open(path.c_str(), O_RDWR);
            const char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            char b;
            // Blocks until the parent closes the pipe or dies, so the lock lasts as long as the
            // parent wants it and no longer.
            while (read(release[0], &b, 1) > 0) {
            }
            // _exit skips the exit handlers and the stdio buffers inherited from the test process,
            // which would otherwise be flushed a second time.
            _exit(0);
        }
        // With the parent's copy closed, a child that dies before reporting gives end of file on
        // the read below, and locked_ stays false instead of the test hanging.
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char ok = 'n';
        locked_ = child_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~HeldLock() { let_go(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    bool locked() const { return locked_; }
    // Can be called again, as the destructor does after an early call: each descriptor and the pid
    // go back to -1 once used.
    void let_go() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        // Closing the pipe must come before waitpid, since the child ends only on that close. Once
        // waitpid returns, the kernel has dropped the child's lock, so a probe right afterwards
        // cannot still meet it.
        if (release_ >= 0) close(release_);
        release_ = -1;
        if (child_ > 0) waitpid(child_, nullptr, 0);
        child_ = -1;
        locked_ = false;
    }

private:
    int fd_ = -1;
    int release_ = -1;
    pid_t child_ = -1;
    bool locked_ = false;
};

enum class Planted { File, Nothing, Directory, Fifo };

struct ProbeCase {
    const char* what;
    Planted planted;
    Holder holder;
    short type;
    off_t start, len;
    bool held;
};

TEST(PackageLock, ProbeSeesEveryLockOnTheFileAndNothingElse) {
    const ProbeCase cases[] = {
        {"no lock", Planted::File, Holder::Nobody, F_WRLCK, 0, 0, false},
        {"write lock of another process", Planted::File, Holder::Child, F_WRLCK, 0, 0, true},
        {"read lock of another process", Planted::File, Holder::Child, F_RDLCK, 0, 0, true},
        {"write lock on one byte far in", Planted::File, Holder::Child, F_WRLCK, 4096, 1, true},
        {"open-file-description lock", Planted::File, Holder::ThisProcessOfd, F_WRLCK, 0, 0, true},
        {"missing file", Planted::Nothing, Holder::Nobody, F_WRLCK, 0, 0, false},
        {"a directory at the name", Planted::Directory, Holder::Nobody, F_WRLCK, 0, 0, false},
        {"a FIFO at the name", Planted::Fifo, Holder::Nobody, F_WRLCK, 0, 0, false},
    };
    zt::SimRoot root;
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = root.path("lock");
        fs::remove_all(path);
        if (c.planted == Planted::File) zt::write_file(path, "");
        if (c.planted == Planted::Directory) fs::create_directory(path);
        if (c.planted == Planted::Fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        // Read-only for everyone: the probe needs no write access.
        if (c.planted == Planted::File) chmod(path.c_str(), 0444);
        HeldLock lock(path, c.holder, c.type, c.start, c.len);
        // Checked first, so that a lock that could not be taken is not mistaken for a probe that
        // missed it.
        ASSERT_EQ(lock.locked(), c.holder != Holder::Nobody);
        EXPECT_EQ(pkglock::held_at(path.c_str()), c.held);
        lock.let_go();
        EXPECT_FALSE(pkglock::held_at(path.c_str())) << "once let go";
    }
}

// Either of dpkg's two files, under the simulation root.
TEST(PackageLock, EitherOfDpkgsLocksUnderTheRoot) {
    zt::SimRoot& root = zt::unit_root();
    fs::create_directories(root.path("var/lib/dpkg"));
    const std::string lock = root.path("var/lib/dpkg/lock");
    const std::string frontend = root.path("var/lib/dpkg/lock-frontend");
    zt::write_file(lock, "");
    zt::write_file(frontend, "");
    EXPECT_FALSE(pkglock::held());
    // One file is locked at a time while the other stays free, so held() passes only if it looks
    // at both.
    for (const std::string& path : {lock, frontend}) {
        SCOPED_TRACE(path);
        HeldLock held(path, Holder::Child, F_WRLCK);
        ASSERT_TRUE(held.locked());
        EXPECT_TRUE(pkglock::held());
    }
    fs::remove_all(root.path("var/lib/dpkg"));
    // With the directory gone both files are missing, which counts as not held.
    EXPECT_FALSE(pkglock::held());
}

struct WaitCase {
    const char* what;
    bool held;
    int let_go_after_steps;  // -1: never
    pkglock::Waited result;
    long long min_s, max_s;  // the boot clock's seconds the wait took
};

// The wait on a test's clock: bounded, said once, and over as soon as the lock goes.
TEST(PackageLock, RebootWaitEndsWithTheLockOrAfterTenMinutes) {
    // Fifty steps are to take 9 to 11 seconds, about 0.2 s a step. The case never let go has to
    // stop at ten minutes, with one second to spare.
    const WaitCase cases[] = {
        {"never held", false, -1, pkglock::Waited::NotHeld, 0, 0},
        {"let go", true, 50, pkglock::Waited::Freed, 9, 11},
        {"never let go", true, -1, pkglock::Waited::TimedOut, 600, 601},
    };
    zt::SimRoot& root = zt::unit_root();
    fs::create_directories(root.path("var/lib/dpkg"));
    const std::string path = root.path("var/lib/dpkg/lock");
    zt::write_file(path, "");
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new sink for each case, so that lines logged in an earlier case do not add to the
        // counts below.
        zt::DatagramSink syslog(root.path("dev/log"));
        ASSERT_TRUE(syslog.bound());
        zt::FakeClock clock(1000000);
        HeldLock lock(path, c.held ? Holder::Child : Holder::Nobody, F_WRLCK);
        int steps = 0;
        const long long from = plat::boot_seconds();
        const pkglock::Waited got = pkglock::wait_until_free([&] {
            // The count goes up before it is compared, so the lock goes during the 50th call; a
            // limit of -1 is never reached.
            if (++steps == c.let_go_after_steps) lock.let_go();
        });
        EXPECT_EQ(got, c.result);
        const long long took = plat::boot_seconds() - from;
        EXPECT_GE(took, c.min_s);
        EXPECT_LE(took, c.max_s);
        EXPECT_EQ(syslog.with(pkglock::WAITING_LINE).size(), c.held ? 1u : 0u);
        EXPECT_EQ(syslog.with(pkglock::FREED_LINE).size(), c.result == pkglock::Waited::Freed ? 1u : 0u);
        EXPECT_EQ(syslog.with(pkglock::TIMED_OUT_LINE).size(), c.result == pkglock::Waited::TimedOut ? 1u : 0u);
    }
    fs::remove_all(root.path("var/lib/dpkg"));
}

}  // namespace
