// A fresh simulation root bound to the platform for one test. When it goes,
// ZRN_ROOT and the platform's binding are put back as they were, so tests
// that share the process (and zt::unit_root) are not disturbed.
#pragma once

#include <cstdlib>
#include <string>

#include "common/platform.h"
#include "sim_root.h"

namespace zt {

class ScopedRoot : public SimRoot {
public:
    ScopedRoot() {
        const char* old = getenv("ZRN_ROOT");
        had_old_ = old != nullptr;
        if (had_old_) old_ = old;
        activate();
        plat::init();
    }
    ~ScopedRoot() {
        if (had_old_)
            setenv("ZRN_ROOT", old_.c_str(), 1);
        else
            unsetenv("ZRN_ROOT");
        plat::init();
    }
    // True only when the platform really runs against this root: a test checks
    // it before anything that could reach the host (date, sysfs).
    bool bound() const { return plat::simulated() && plat::root() == dir(); }

private:
    bool had_old_ = false;
    std::string old_;
};

}  // namespace zt
