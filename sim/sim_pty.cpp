/*
 * Opens a raw pseudo-terminal pair and passes bytes through its master end, throwing when opening,
 * linking or writing fails, while a failed read merely ends the gathering as silence does.
 */
#include "sim_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace zsim {

Pty::Pty(const std::string& link) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("posix_openpt");
    slave_name_ = ptsname(master_);
    slave_ = open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) throw std::runtime_error("open pty slave");
    // Without raw mode the terminal layer would echo sent bytes back to the master and translate
    // line ends, corrupting binary frames.
    termios tio{};
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
    if (!link.empty()) {
        // symlink refuses a name that already exists.
        unlink(link.c_str());
        if (symlink(slave_name_.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink " + link);
    }
}

Pty::~Pty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
}

void Pty::send(const std::vector<uint8_t>& bytes) const {
    size_t off = 0;
    // A write may take only part of the bytes, so the rest is retried from off.
    while (off < bytes.size()) {
        const ssize_t n = write(master_, bytes.data() + off, bytes.size() - off);
        if (n <= 0) throw std::runtime_error("pty write");
        off += static_cast<size_t>(n);
    }
}

std::vector<uint8_t> Pty::receive(int quiet_ms, int total_ms) const {
    std::vector<uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        // The first byte may take all the time left; later gaps only quiet_ms, cut at the
        // deadline: with 100 and 2000, bytes at 1950 ms leave a 50 ms wait.
        const int wait = out.empty() ? static_cast<int>(left) : std::min<int>(quiet_ms, static_cast<int>(left));
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, wait) <= 0) break;
        uint8_t buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

}  // namespace zsim
