// Power cuts at the named points, one each: the flash as the cut left it, the
// board started again on it, and what the SU, the SCADA master and a stick
// then get (cut_cases.h).
#include "cut_cases.h"

namespace {

using namespace zc;

class PowerCut : public CutRun, public ::testing::WithParamInterface<CutCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(private_mount_namespace()) << "needs root: the flash is a loop device mounted in a namespace of the test's own";
        CutRun::SetUp();
    }
};

TEST_P(PowerCut, EveryRecordOnceEveryFileWholeAndTheBoardStartsAgain) {
    const Findings f = run_case(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    printf("%s", describe_findings(f).c_str());
    EXPECT_TRUE(f.reached);
    EXPECT_EQ(f.lost, 0);
    EXPECT_EQ(f.duplicates, 0);
    EXPECT_EQ(f.torn, 0);
    EXPECT_EQ(f.files_not_whole, 0);
    EXPECT_EQ(f.restart_failed, 0);
    EXPECT_GE(f.fsck, 0);
    EXPECT_LT(f.fsck, 4);
}

INSTANTIATE_TEST_SUITE_P(At, PowerCut, ::testing::ValuesIn(named_points()),
                         [](const ::testing::TestParamInfo<CutCase>& p) { return std::string(p.param.name); });

}  // namespace
