// The board's two lines on real UARTs: 16550A ports of an emulated PCI card
// whose RS-485 mode the bench's module provides, the SU on ttyS2 and SCADA
// masters on ttyS1: reads served from the map, writes acknowledged and then
// forwarded to the SU.
#include "bench_pad.h"
#include "pty.h"
#include "text.h"

namespace {

using zv::BenchPad;
using zv::su_text;
using Bytes = std::vector<uint8_t>;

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

// The write crosses both UARTs twice: acknowledged to the master on ttyS1,
// then sent on ttyS2 as the very frame the master sent, and the SU's new
// values come back through the poll.
TEST_F(Lines, ScadaWritesAcknowledgedThenForwardedToTheSuAsTheVeryFrame) {
    ASSERT_NO_FATAL_FAILURE(boot(zv::bench_su()));
    ASSERT_TRUE(serving(5, {"read-holding", "544", "1"}, su_text(3, 544, 1))) << su_log();

    EXPECT_EQ(scada(5, {"write-register", "550", "4660"}), "ok");
    EXPECT_EQ(scada(5, {"write-registers", "560", "7,8,9"}), "ok");

    const Bytes f6 = zt::with_crc({5, 6, 0x02, 0x26, 0x12, 0x34});
    const Bytes f16 = zt::with_crc({5, 16, 0x02, 0x30, 0, 3, 6, 0, 7, 0, 8, 0, 9});
    EXPECT_TRUE(zt::eventually(
        [&] {
            const std::string log = su_log();
            return log.find(" " + zt::hex(f6) + " |") != std::string::npos &&
                   log.find(" " + zt::hex(f16) + " |") != std::string::npos;
        },
        30000))
        << su_log();
    // A block read that left before the write reached the SU may overwrite
    // the board's mirror of it for one poll.
    EXPECT_TRUE(serving(5, {"read-holding", "560", "3"}, "7 8 9", 30000));
    EXPECT_TRUE(serving(5, {"read-holding", "550", "1"}, "4660", 30000));
}

}  // namespace
