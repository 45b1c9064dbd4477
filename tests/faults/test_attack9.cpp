// Frames too short to be Modbus requests on the SCADA line. Three bytes
// whose CRC happens to check (an address byte and two bytes that close the
// CRC over it) are what line noise can make at any moment: the board must
// take them as noise and keep the bus quiet, addressed to it or broadcast.
#include "pad.h"

namespace {

using namespace zf;

// Found at 1, the SU reports 246: the board answers the SCADA master at 246.
const std::vector<std::string> kSu = su_reporting_246();

class ShortFrames : public Pad {
protected:
    void SetUp() override {
        Pad::SetUp();
        start(kSu);
        ASSERT_TRUE(serving(246, 3, 544, su_values(3, 544, 2))) << diag();
    }
};

TEST_F(ShortFrames, ThreeByteFrameWithAGoodCrcGetsNoReply) {
    struct Case {
        const char* name;
        uint8_t address;
    };
    const Case cases[] = {{"to the board's address", 246}, {"broadcast", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes noise = zt::with_crc({c.address});
        ASSERT_EQ(noise.size(), 3u);
        // Each round first shows the board on the line, then gives it the
        // three bytes while it listens.
        for (int round = 0; round < 4; ++round) {
            ASSERT_EQ(read_regs(246, 3, 544, 2), su_values(3, 544, 2)) << diag();
            scada_->send(noise);
            const Bytes reply = scada_->receive(100, 1500);
            EXPECT_TRUE(reply.empty()) << "round " << round << ": " << hex(reply);
        }
    }
    EXPECT_EQ(read_regs(246, 3, 544, 2), su_values(3, 544, 2)) << "still answering\n" << diag();
}

}  // namespace
