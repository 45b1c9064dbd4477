// The 71 lines a new settings file holds: each register's index and the
// start value of its descriptor, printed unsigned.
#pragma once

#include <string>

namespace zt {

inline std::string default_settings_lines() {
    std::string s;
    for (int i = 0; i <= 70; ++i) {
        unsigned v = 0;
        if (i == 0 || i == 1 || i == 50) v = 65535;
        if (i == 2) v = 101;
        if (i == 3) v = 5;
        if (i == 51) v = 1;
        s += std::to_string(i) + "-" + std::to_string(v) + "\n";
    }
    return s;
}

}  // namespace zt
