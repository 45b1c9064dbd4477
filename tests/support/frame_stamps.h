// When the poller's frames went into the channel FIFO, on the platform clock:
// what the board's watch over a silent poller sees of it.
#pragma once

#include <algorithm>
#include <ctime>
#include <vector>

#include "common/platform.h"
#include "jobs/poller/channel_writer.h"

namespace zt {

class FrameStamps {
public:
    FrameStamps() {
        stamps_.clear();
        frame_written = [] { stamps_.push_back(plat::monotonic_now()); };
    }
    ~FrameStamps() { frame_written = [] {}; }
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
    static inline std::vector<time_t> stamps_;
};

}  // namespace zt
