// Small text helpers the suites share: counting what a program printed and
// showing frames the way the simulated SU logs them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zt {

inline int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// "07 03 02 20": upper-case hex bytes separated by blanks.
inline std::string hex(const std::vector<uint8_t>& b) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

}  // namespace zt
