// A symlink planted where the board keeps its measurement archive.
#include "pad.h"

namespace {

using namespace zf;

const Words kServed = su_values(3, 544, 2);

class Attack : public Pad {};

// The measurement archive goes out to the SCADA master as it is on flash: a
// symlink in its place must not hand out the file it names.
TEST_F(Attack, SymlinkAtTheMeasurementArchiveIsNotServedToTheScadaMaster) {
    const std::string secret = "root:not-for-the-scada-master!!\n";  // 32 bytes: 8 records of one word pair
    zt::write_file(root_.path("secret.txt"), secret);
    ASSERT_EQ(chmod(root_.path("secret.txt").c_str(), 0600), 0);
    fs::create_directories(root_.app() + "ARCHIVES");
    fs::create_symlink(root_.path("secret.txt"), root_.app() + "ARCHIVES/zrn_arch");
    start(online_su({"--record-len", "1"}));
    ASSERT_TRUE(serving(7, 3, 544, kServed)) << diag();
    // Function 52, block 2, parameter 0, records 0 to 7.
    const Bytes reply = ask(zt::with_crc({7, 52, 2, 0, 0, 0, 0, 0, 0, 8}));
    ASSERT_FALSE(reply.empty()) << diag();
    EXPECT_EQ(std::string(reply.begin(), reply.end()).find("not-for-the-scada"), std::string::npos) << hex(reply);
}

}  // namespace
