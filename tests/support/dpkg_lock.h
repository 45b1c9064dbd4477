// dpkg at work, as the programs see it under a simulation root: the test
// process itself holds an fcntl write lock over the whole of
// $ZRN_ROOT/var/lib/dpkg/lock, as dpkg holds it while it installs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sim_root.h"

namespace zt {

class DpkgLock {
public:
    explicit DpkgLock(const SimRoot& root) {
        std::filesystem::create_directories(root.path("var/lib/dpkg"));
        fd_ = open(root.path("var/lib/dpkg/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        held_ = fd_ >= 0 && fcntl(fd_, F_SETLK, &fl) == 0;
    }
    ~DpkgLock() { let_go(); }
    DpkgLock(const DpkgLock&) = delete;
    DpkgLock& operator=(const DpkgLock&) = delete;

    bool held() const { return held_; }
    void let_go() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        held_ = false;
    }

private:
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace zt
