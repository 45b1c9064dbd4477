// Small text helpers the suites share: counting what a program printed and
// showing frames the way the simulated SU logs them.
#pragma once

#include <string>

#include "sim_frame.h"

namespace zt {

inline int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// "07 03 02 20": frames shown as the simulated SU logs them.
using zsim::hex;

}  // namespace zt
