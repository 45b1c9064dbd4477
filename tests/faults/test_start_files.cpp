// Files the board reads at start, planted beside the program by whoever can
// write there: FIFOs and endless files where it reads its parameters, its
// log and its date file. They must not be able to hold the board's start for
// good: the SCADA master is answered all the same.
#include "pad.h"

namespace {

using namespace zf;

const std::vector<std::string> kSu = online_su();
const Words kServed = su_values(3, 544, 2);

// A clock set before 2000 makes the board read its date file at start.
const std::string kClockBefore2000 = "ZRN_CLOCK_OFFSET=-1000000000";

struct Planted {
    const char* name;
    const char* dir;      // under the application directory
    const char* file;     // nullptr: the month's log
    bool early_clock;
    const char* link_to;  // nullptr: a FIFO nobody writes to
};

void PrintTo(const Planted& c, std::ostream* os) { *os << c.name; }

class StartFiles : public Pad, public ::testing::WithParamInterface<Planted> {};

// A FIFO nobody writes to has no end, nor has /dev/zero: opening the one, or
// reading either to its end, waits or spins for good.
TEST_P(StartFiles, AtAFilePathTheBoardReadsAtStartDoesNotHoldTheStart) {
    const Planted& c = GetParam();
    const std::string path = root_.app() + c.dir + "/" + (c.file != nullptr ? c.file : log_name());
    if (c.link_to != nullptr)
        fs::create_symlink(c.link_to, path);
    else
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    start(kSu, {}, c.early_clock ? std::vector<std::string>{kClockBefore2000} : std::vector<std::string>{});
    EXPECT_TRUE(serving(7, 3, 544, kServed)) << "the SCADA master is answered\n" << diag();
}

INSTANTIATE_TEST_SUITE_P(Planted, StartFiles,
                         ::testing::Values(Planted{"ParamsFileFifo", "SETTINGS", "PARAMS.cng", false, nullptr},
                                           Planted{"ParamsFileEndless", "SETTINGS", "PARAMS.cng", false, "/dev/zero"},
                                           Planted{"MonthLogFifo", "SYS_LOGS", nullptr, false, nullptr},
                                           Planted{"DateFileFifo", "SETTINGS", "current_time", true, nullptr}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
