// When the poller's frames went into the channel FIFO, on the platform clock:
// what the board's watch over a silent poller sees of it.
#pragma once

#include <algorithm>
#include <ctime>
#include <vector>

#include "common/platform.h"
#include "jobs/poller/channel_writer.h"
#include "jobs/poller/poller_process.h"

namespace zt {

class FrameStamps {
public:
    // Stamps the frames of that poller while it lives.
    explicit FrameStamps(::Poller& poller) : poller_(poller) {
        stamps_.clear();
        poller_.seams.frame_written = [] { stamps_.push_back(plat::monotonic_now()); };
    }
    ~FrameStamps() { poller_.seams.frame_written = [] {}; }
    FrameStamps(const FrameStamps&) = delete;
    FrameStamps& operator=(const FrameStamps&) = delete;

    size_t count() const { return stamps_.size(); }
    // The longest stretch without a frame between `from` and `to`.
    static time_t longest_silence(time_t from, time_t to) {
        time_t longest = 0;
        time_t last = from;
        for (time_t t : stamps_) {
            longest = std::max(longest, t - last);
            last = t;
        }
        return std::max(longest, to - last);
    }

private:
    ::Poller& poller_;
    static inline std::vector<time_t> stamps_;
};

}  // namespace zt
