// The free-memory watch of the minute step, against the real board: it
// reboots the board when the machine reports 20,000,000 bytes free or less,
// and never for a figure the machine did not report. An emulated 32-bit board
// (the armhf programs under qemu) is handed the machine's own figure too.
#include <unistd.h>

#include "pad.h"

namespace {

using namespace zf;

struct Reported {
    const char* name;
    const char* mem_free;  // kB in the root's proc/meminfo; nullptr: the machine's own, live
    bool reboot;
};

void PrintTo(const Reported& r, std::ostream* os) { *os << r.name; }

class FreeMemory : public Pad, public ::testing::WithParamInterface<Reported> {};

TEST_P(FreeMemory, RebootsOnlyForAShortageTheMachineReports) {
    const Reported& c = GetParam();
    reboot_expected_ = c.reboot;
    if (c.mem_free != nullptr) {
        const std::string meminfo = root_.path("proc/meminfo");
        unlink(meminfo.c_str());
        zt::write_file(meminfo, std::string("MemTotal:        1000000 kB\nMemFree:        ") + c.mem_free +
                                    " kB\nMemAvailable:    900000 kB\n");
    }
    start(online_su(), fast_clock(60));
    if (c.reboot) {
        // The watch looks once a minute from the start, the SU found or not.
        ASSERT_TRUE(zt::eventually([&] { return !root_.calls("reboot").empty(); }, 30000)) << diag();
        EXPECT_NE(out().find("No free RAM"), std::string::npos) << diag();
        return;
    }
    ASSERT_TRUE(serving(7, 3, 544, su_values(3, 544, 2))) << diag();
    // Three minute steps, each one a look at the free memory.
    int minutes = 0;
    ASSERT_TRUE(zt::eventually([&] {
        minutes += static_cast<int>(heartbeats().size());
        return minutes >= 3;
    }, 30000)) << diag();
    EXPECT_TRUE(root_.calls("reboot").empty()) << diag();
    EXPECT_EQ(out().find("No free RAM"), std::string::npos) << diag();
}

// 19531 kB are 19,999,744 bytes, 19532 kB are 20,000,768.
INSTANTIATE_TEST_SUITE_P(Figures, FreeMemory,
                         ::testing::Values(Reported{"MachinesOwn", nullptr, false}, Reported{"JustAboveTheLimit", "19532", false},
                                           Reported{"AtTheLimit", "19531", true}),
                         [](const ::testing::TestParamInfo<Reported>& i) { return std::string(i.param.name); });

}  // namespace
