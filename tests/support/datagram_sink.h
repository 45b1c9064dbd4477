// A unix datagram socket a test binds where a program sends its lines: the
// system log's /dev/log under a simulation root, or the service manager's
// notification socket. Collects every datagram that came, in order.
//
// It reads all the time, as a log daemon does: a unix datagram socket queues
// only a few datagrams (net.unix.max_dgram_qlen, 10 by default), and the
// programs send without waiting, so a sink read only when a test looks would
// lose the lines of a busy stretch that a real journal keeps.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace zt {

class DatagramSink {
public:
    explicit DatagramSink(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) return;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        unlink(path.c_str());
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        if (bound_) reader_ = std::thread([this] { read_all_the_time(); });
    }
    ~DatagramSink() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    DatagramSink(const DatagramSink&) = delete;
    DatagramSink& operator=(const DatagramSink&) = delete;

    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }

    // Every datagram received so far. The vector grows at the next call:
    // keep a copy to iterate across calls.
    // What is queued is taken here too, so that a line sent just before is
    // there at once.
    const std::vector<std::string>& received() {
        std::lock_guard<std::mutex> lock(mutex_);
        take_queued();
        for (std::string& d : pending_) got_.push_back(std::move(d));
        pending_.clear();
        return got_;
    }
    // The datagrams that contain `text`.
    std::vector<std::string> with(const std::string& text) {
        std::vector<std::string> out;
        for (const std::string& d : received())
            if (d.find(text) != std::string::npos) out.push_back(d);
        return out;
    }
    // Waits until `count` datagrams contain `text`.
    bool wait_for(const std::string& text, size_t count = 1, int timeout_ms = 15000) {
        return eventually([&] { return with(text).size() >= count; }, timeout_ms);
    }

private:
    // Both threads take datagrams only under mutex_, so they stay in order.
    void take_queued() {
        char buf[4096];
        for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) >= 0;) pending_.emplace_back(buf, static_cast<size_t>(n));
    }
    void read_all_the_time() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            take_queued();
        }
    }

    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> got_;  // the test's thread only
    std::mutex mutex_;
    std::vector<std::string> pending_;  // from the reader, under mutex_
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace zt
