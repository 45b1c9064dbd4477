// The board's two lines on real UARTs: 16550A ports of an emulated PCI card
// whose RS-485 mode the bench's module provides, the SU on ttyS2 and SCADA
// masters on ttyS1, and the stock kernel's refusal of that mode.
#include "bench_pad.h"

namespace {

using zv::BenchPad;
using zv::su_text;

class Lines : public BenchPad {};

TEST_F(Lines, SuFoundAndScadaServedOverRealUartsInRs485Mode) {
    ASSERT_NO_FATAL_FAILURE(boot(zv::bench_su()));
    ASSERT_TRUE(vm_->wait_console("SU 5 found: type 3", 90000)) << su_log();
    EXPECT_TRUE(serving(5, {"read-holding", "544", "10"}, su_text(3, 544, 10)));
    EXPECT_EQ(scada(5, {"read-input", "256", "20"}), su_text(4, 256, 20));
    // The RS-485 mode request was taken by both lines: nothing refused.
    EXPECT_EQ(vm_->console().find("refuses RS-485 mode"), std::string::npos);
    EXPECT_EQ(vm_->console().find("initialization error"), std::string::npos);
    EXPECT_NE(vm_->run("cat /proc/tty/driver/serial"), "");
}

}  // namespace
