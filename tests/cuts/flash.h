// The board's flash for a power-cut test: an ext4 image on a loop device,
// mounted in the test's own private mount namespace (made by the test
// program's main, so nothing of it is ever seen by the machine), with the
// board's home directory and /etc of a simulation root bind-mounted from it.
//
// A power cut (cut()): the file system is shut down with ext4's shutdown
// ioctl and the flag that flushes nothing (EXT4_GOING_FLAGS_NOLOGFLUSH): from
// that instant every write fails and nothing that was only in memory (dirty
// pages, an uncommitted journal transaction) ever reaches the device. The
// image then holds exactly what reached the device before the instant, as a
// power cut leaves the flash. It is copied (the copy reads through the same
// page cache the loop device wrote into), the dead file system is let go,
// the copy is checked and repaired by e2fsck as the board's boot would, and
// mounted in its place: the flash after the power came back.
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zc {

namespace fs = std::filesystem;

// ext4's shutdown request (not in the exported kernel headers).
inline constexpr unsigned long EXT4_IOC_SHUTDOWN = 0x8004587D;
inline constexpr unsigned EXT4_GOING_FLAGS_NOLOGFLUSH = 2;

// Runs argv to its end, standard output and error into `log`; its exit
// status, or -1.
inline int run_quietly(const std::vector<std::string>& args, const std::string& log) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Makes this process's mount namespace its own: every mount made from now on
// stays in it and goes when the process ends. False when that cannot be
// done (not root): then nothing may be mounted at all.
inline bool private_mount_namespace() {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

struct CutResult {
    bool ok = false;
    int fsck_status = -1;  // e2fsck's: 0 clean, 1 repaired; 4 and above: not repaired
    std::string why;       // when not ok
};

class Flash {
public:
    // `dir`: where the images and the mount point go (off the flash); the
    // board's directories `binds` (absolute paths, e.g. <root>/app) are
    // mounted from directories of the image of the same base name.
    Flash(std::string dir, std::vector<std::string> binds, std::string size = "96M")
        : dir_(std::move(dir)), binds_(std::move(binds)), size_(std::move(size)) {}
    ~Flash() { release(); }
    Flash(const Flash&) = delete;
    Flash& operator=(const Flash&) = delete;

    // A fresh file system, mounted; what was under the bind points goes.
    bool make() {
        fs::create_directories(dir_);
        image_ = dir_ + "/flash0.img";
        if (run_quietly({"truncate", "-s", size_, image_}, log()) != 0) return fail("truncate");
        if (run_quietly({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image_}, log()) != 0)
            return fail("mkfs.ext4");
        if (!attach_and_mount()) return false;
        for (const auto& b : binds_) fs::create_directories(mounted() + "/" + fs::path(b).filename().string());
        return bind_all();
    }

    // What the device holds now, written out: for a test's own setup (the
    // program installed, files seeded) before the board runs.
    void settle() const {
        const int fd = open(mounted().c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            syncfs(fd);
            close(fd);
        }
    }

    // The power cut. Everything that was to write to the flash must already
    // be dead or stopped: see the caller. The file system that comes back
    // is mounted at the same places.
    CutResult cut() {
        CutResult r;
        const int fd = open(mounted().c_str(), O_RDONLY | O_DIRECTORY);
        unsigned flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
        if (fd < 0 || ioctl(fd, EXT4_IOC_SHUTDOWN, &flags) != 0) {
            r.why = std::string("shutdown ioctl: ") + strerror(errno);
            if (fd >= 0) close(fd);
            return r;
        }
        close(fd);
        // Writes the loop device had already taken land in the image before
        // it is read: no new ones can come after the shutdown.
        wait_loop_idle();
        const std::string next = dir_ + "/flash" + std::to_string(++generation_) + ".img";
        if (run_quietly({"cp", "--sparse=always", image_, next}, log()) != 0) {
            r.why = "copy of the image";
            return r;
        }
        unmount_all();
        unlink(image_.c_str());
        image_ = next;
        r.fsck_status = run_quietly({"e2fsck", "-fy", image_}, log());
        if (r.fsck_status < 0 || r.fsck_status >= 4) {
            r.why = "e2fsck exit " + std::to_string(r.fsck_status);
            return r;
        }
        if (!attach_and_mount() || !bind_all()) {
            r.why = "mount after the cut: " + why_;
            return r;
        }
        r.ok = true;
        return r;
    }

    void release() {
        unmount_all();
        if (!image_.empty()) unlink(image_.c_str());
        image_.clear();
    }

    std::string mounted() const { return dir_ + "/flash"; }
    std::string log() const { return dir_ + "/flash.log"; }
    const std::string& why() const { return why_; }

private:
    bool fail(const std::string& what) {
        why_ = what + ": " + strerror(errno);
        return false;
    }

    // The image on a free loop device that lets itself go when its last
    // user (the mount) does, then mounted.
    bool attach_and_mount() {
        const int file = open(image_.c_str(), O_RDWR | O_CLOEXEC);
        if (file < 0) return fail("open image");
        const int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (ctl < 0) {
            close(file);
            return fail("/dev/loop-control");
        }
        bool attached = false;
        int held = -1;  // the device stays open until mounted: its last close would let it go
        // Another test on the machine may take the free device first.
        for (int attempt = 0; attempt < 20 && !attached; ++attempt) {
            const int n = ioctl(ctl, LOOP_CTL_GET_FREE);
            if (n < 0) break;
            loop_ = "/dev/loop" + std::to_string(n);
            int dev = -1;
            for (int wait = 0; wait < 100 && (dev = open(loop_.c_str(), O_RDWR | O_CLOEXEC)) < 0; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (dev < 0) continue;
            loop_config config{};
            config.fd = static_cast<uint32_t>(file);
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            attached = ioctl(dev, LOOP_CONFIGURE, &config) == 0;
            if (attached)
                held = dev;
            else
                close(dev);
        }
        close(ctl);
        close(file);
        if (!attached) return fail("loop device");
        fs::create_directories(mounted());
        const bool ok = mount(loop_.c_str(), mounted().c_str(), "ext4", 0, nullptr) == 0;
        if (!ok) fail("mount " + loop_);
        close(held);
        mounted_ = ok;
        return ok;
    }

    bool bind_all() {
        for (const auto& b : binds_) {
            fs::create_directories(b);
            const std::string from = mounted() + "/" + fs::path(b).filename().string();
            if (mount(from.c_str(), b.c_str(), nullptr, MS_BIND, nullptr) != 0) return fail("bind " + b);
            bound_.push_back(b);
        }
        return true;
    }

    void unmount_all() {
        for (auto it = bound_.rbegin(); it != bound_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
        bound_.clear();
        if (mounted_) umount2(mounted().c_str(), MNT_DETACH);
        mounted_ = false;
    }

    // The loop device has nothing in flight and wrote nothing more for a moment.
    void wait_loop_idle() const {
        const std::string sys = "/sys/block/" + fs::path(loop_).filename().string();
        std::string last;
        for (int i = 0; i < 200; ++i) {
            std::ifstream inflight(sys + "/inflight"), stat(sys + "/stat");
            std::string a, b, s;
            inflight >> a >> b;
            std::getline(stat, s);
            if (a == "0" && b == "0" && s == last) return;
            last = s;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string dir_;
    std::vector<std::string> binds_;
    std::string size_;
    std::string image_, loop_, why_;
    std::vector<std::string> bound_;
    bool mounted_ = false;
    int generation_ = 0;
};

}  // namespace zc
