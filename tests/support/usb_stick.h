// USB sticks for a test's simulation root, through sim/stick.sh: the mount and
// umount stand-ins, and sticks plugged in, pulled out or refused. Nothing is
// mounted on this machine: a mounted stick is ROOT/mnt/tmp linked to the
// stick's directory ROOT/usb/<name>, which keeps what was written to it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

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
    // The stick ROOT/mnt/tmp leads to now, or "" when none is mounted.
    std::string mounted() const {
        char target[4096];
        const ssize_t n = readlink(root_.path("mnt/tmp").c_str(), target, sizeof target - 1);
        if (n <= 0) return "";
        const std::string t(target, static_cast<size_t>(n));
        const std::string prefix = root_.path("usb/");
        return t.rfind(prefix, 0) == 0 ? t.substr(prefix.size()) : "";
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
