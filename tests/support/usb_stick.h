// USB sticks for a test's simulation root, through sim/stick.sh: the mount and
// umount stand-ins, and sticks plugged in, pulled out or refused. Nothing is
// mounted on this machine: a stick's content is read at ROOT/usb/<name>,
// mounted or not, what is mounted is in the mount table ROOT/proc/mounts, and
// ROOT/mnt/tmp is the board's own directory whenever nothing is mounted.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include <string>
#include <vector>

#include "common/mount_table.h"
#include "sim_root.h"

namespace zt {

// Runs a program (argv[0] is its path) to its end; its exit status, or -1.
inline int run_to_end(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The sticks the mount table of `root` shows on ROOT/mnt/tmp, oldest first:
// the last is what ROOT/mnt/tmp shows.
inline std::vector<std::string> sticks_mounted(const SimRoot& root) {
    std::vector<std::string> names;
    const std::string dev = root.path("dev/");
    for (const std::string& d : plat::devices_mounted_on(read_file(root.path("proc/mounts")), root.path("mnt/tmp")))
        names.push_back(d.rfind(dev, 0) == 0 ? d.substr(dev.size()) : d);
    return names;
}

class UsbSticks {
public:
    // Installs bin/mount and bin/umount in `root`; ok() tells whether that worked.
    explicit UsbSticks(const SimRoot& root) : root_(root) { ok_ = run({"install", root_.dir()}) == 0; }
    bool ok() const { return ok_; }

    bool plug(const std::string& name) const { return run({"plug", root_.dir(), name}) == 0; }
    bool pull(const std::string& name) const { return run({"pull", root_.dir(), name}) == 0; }
    // From now on mount fails (status 32) for this stick; mountable() undoes it.
    bool refuse_mount(const std::string& name) const { return run({"nomount", root_.dir(), name}) == 0; }
    bool mountable(const std::string& name) const { return run({"mountable", root_.dir(), name}) == 0; }

    // Where the stick's content is kept, mounted or not.
    std::string content(const std::string& name) const { return root_.path("usb/" + name); }
    std::vector<std::string> mounts() const { return sticks_mounted(root_); }
    // The stick ROOT/mnt/tmp shows now (the last mount on it), or "" when none.
    std::string mounted() const {
        const std::vector<std::string> m = mounts();
        return m.empty() ? "" : m.back();
    }

    // Waits until the board has looked through ROOT/dev `scans` times from now
    // on (each look opens and closes the directory). The board acts on what a
    // look finds before it looks again, so after three a stick plugged or
    // pulled before the call has been seen and acted on.
    bool scans_seen(int scans, int timeout_ms) const {
        const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd < 0) return false;
        if (inotify_add_watch(fd, root_.path("dev").c_str(), IN_CLOSE_NOWRITE) < 0) {
            close(fd);
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int seen = 0;
        while (seen < scans) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            alignas(inotify_event) std::array<char, 4096> buf{};
            const ssize_t n = read(fd, buf.data(), buf.size());
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + at);
                // The directory itself, not a node in it.
                if (ev->len == 0) ++seen;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        close(fd);
        return seen >= scans;
    }

    static std::string script() { return std::string(ZRN_BIN_DIR) + "/stick.sh"; }

    // Runs stick.sh with these arguments; its exit status, or -1.
    static int run(const std::vector<std::string>& args) {
        std::vector<std::string> all{"/bin/sh", script()};
        all.insert(all.end(), args.begin(), args.end());
        return run_to_end(all);
    }

private:
    const SimRoot& root_;
    bool ok_ = false;
};

}  // namespace zt
