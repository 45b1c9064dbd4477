// Archive text for tests and benchmarks: registers as "%04x" groups.
#pragma once

#include <cstdio>
#include <string>

namespace zt {

// Register text of `len` characters without a short period, so that a copy
// from a wrong offset cannot match by chance.
inline std::string register_text(size_t len, unsigned seed) {
    std::string s;
    s.reserve(len + 4);
    char reg[8];
    for (unsigned k = 0; s.size() < len; ++k) {
        snprintf(reg, sizeof reg, "%04x", ((k + seed) * 2654435761u >> 16) & 0xFFFF);
        s += reg;
    }
    s.resize(len);
    return s;
}

}  // namespace zt
