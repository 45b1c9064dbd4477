// One simulation root for in-process tests that need the platform layer
// pointed somewhere harmless; made on first use, kept for the whole run.
#pragma once

#include "common/platform.h"
#include "sim_root.h"

namespace zt {

inline SimRoot& unit_root() {
    static SimRoot root;
    root.activate();
    plat::init();
    return root;
}

}  // namespace zt
