// USB sticks under a simulation root (sim/stick.sh): the mount and umount
// stand-ins as the board's archive process runs them, by the state of the
// stick, and what a pulled stick leaves of the mount.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim_root.h"
#include "usb_stick.h"

namespace {

namespace fs = std::filesystem;

// The stand-ins run as the board runs them: as programs, with an argument vector.
int run_standin(const zt::SimRoot& root, const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> v{root.path("bin/" + name)};
    v.insert(v.end(), args.begin(), args.end());
    return zt::run_to_end(v);
}

int mount(const zt::SimRoot& root, const std::string& dev) {
    return run_standin(root, "mount", {"-t", "auto", root.path("dev/" + dev), root.path("mnt/tmp")});
}
int umount(const zt::SimRoot& root) { return run_standin(root, "umount", {root.path("mnt/tmp")}); }

struct MountCase {
    const char* what;
    bool plugged, refused, mnt_tmp_dir, mnt_tmp_dir_full;
    int status;  // mount's exit status
};

class StickMount : public ::testing::TestWithParam<MountCase> {};

TEST_P(StickMount, SucceedsOnlyForAPluggedMountableStick) {
    const MountCase& k = GetParam();
    zt::SimRoot root;
    zt::UsbSticks sticks(root);
    ASSERT_TRUE(sticks.ok());
    if (k.plugged) {
        ASSERT_TRUE(sticks.plug("sdb"));
    }
    if (k.refused) {
        ASSERT_TRUE(sticks.refuse_mount("sdb"));
    }
    if (k.mnt_tmp_dir) fs::create_directories(root.path("mnt/tmp"));
    if (k.mnt_tmp_dir_full) zt::write_file(root.path("mnt/tmp/left-over"), "x");

    EXPECT_EQ(mount(root, "sdb"), k.status) << k.what;
    EXPECT_EQ(sticks.mounted(), k.status == 0 ? "sdb" : "") << k.what;
    // Every call is recorded with the arguments it had.
    EXPECT_EQ(root.calls("mount"),
              std::vector<std::string>{"-t auto " + root.path("dev/sdb") + " " + root.path("mnt/tmp")})
        << k.what;
}

INSTANTIATE_TEST_SUITE_P(States, StickMount,
                         ::testing::Values(MountCase{"plugged", true, false, false, false, 0},
                                           MountCase{"plugged, mnt/tmp an empty dir", true, false, true, false, 0},
                                           MountCase{"no device node", false, false, false, false, 32},
                                           MountCase{"refused", true, true, false, false, 32},
                                           MountCase{"mnt/tmp not empty", true, false, true, true, 32}),
                         [](const auto& p) { return "Case" + std::to_string(p.index); });

TEST(Stick, KeepsItsContentAcrossPlugsAndAPulledStickTakesTheMountAlong) {
    zt::SimRoot root;
    zt::UsbSticks sticks(root);
    ASSERT_TRUE(sticks.ok());
    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_EQ(mount(root, "sdb"), 0);
    fs::create_directories(root.path("mnt/tmp/VEL/KYCT_31"));
    zt::write_file(root.path("mnt/tmp/VEL/KYCT_31/f.arh"), "data");
    EXPECT_EQ(zt::read_file(sticks.content("sdb") + "/VEL/KYCT_31/f.arh"), "data");

    ASSERT_TRUE(sticks.pull("sdb"));
    EXPECT_FALSE(zt::exists(root.path("dev/sdb")));
    EXPECT_FALSE(zt::exists(root.path("mnt/tmp")));
    EXPECT_EQ(sticks.mounted(), "");
    // Opening a file on it again fails, as on a pulled stick.
    FILE* f = fopen(root.path("mnt/tmp/VEL/KYCT_31/f.arh").c_str(), "a");
    EXPECT_EQ(f, nullptr);
    if (f != nullptr) fclose(f);
    // Nothing is mounted any more: umount says so.
    EXPECT_EQ(umount(root), 32);
    // Another stick may be plugged meanwhile; pulling sdb again leaves its mount alone.
    ASSERT_TRUE(sticks.plug("sdc"));
    ASSERT_EQ(mount(root, "sdc"), 0);
    ASSERT_TRUE(sticks.pull("sdb"));
    EXPECT_EQ(sticks.mounted(), "sdc");
    EXPECT_EQ(umount(root), 0);
    EXPECT_EQ(sticks.mounted(), "");

    // Plugged in again, sdb still holds what was written to it.
    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_EQ(mount(root, "sdb"), 0);
    EXPECT_EQ(zt::read_file(root.path("mnt/tmp/VEL/KYCT_31/f.arh")), "data");
    EXPECT_EQ(root.calls("umount"), std::vector<std::string>(2, root.path("mnt/tmp")));
    EXPECT_EQ(root.calls("mount").size(), 3u);
}

TEST(Stick, RefusedStickMountsAgainOnceMadeMountable) {
    zt::SimRoot root;
    zt::UsbSticks sticks(root);
    ASSERT_TRUE(sticks.ok());
    ASSERT_TRUE(sticks.plug("sdd1"));
    ASSERT_TRUE(sticks.refuse_mount("sdd1"));
    EXPECT_EQ(mount(root, "sdd1"), 32);
    ASSERT_TRUE(sticks.mountable("sdd1"));
    EXPECT_EQ(mount(root, "sdd1"), 0);
    EXPECT_EQ(sticks.mounted(), "sdd1");
}

struct NameCase {
    const char* name;
    bool accepted;
};

class StickName : public ::testing::TestWithParam<NameCase> {};

// Names as the board scans /dev for them: "sd" and one to five characters more.
TEST_P(StickName, OnlyNamesTheBoardWouldScanArePlugged) {
    zt::SimRoot root;
    zt::UsbSticks sticks(root);
    ASSERT_TRUE(sticks.ok());
    EXPECT_EQ(sticks.plug(GetParam().name), GetParam().accepted);
    EXPECT_EQ(zt::exists(root.path(std::string("dev/") + GetParam().name)), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Names, StickName,
                         ::testing::Values(NameCase{"sda", true}, NameCase{"sdb1", true}, NameCase{"sdabcde", true},
                                           NameCase{"sd", false}, NameCase{"sdabcdef", false},
                                           NameCase{"hda", false}, NameCase{"sd/x", false}),
                         [](const auto& p) { return "Case" + std::to_string(p.index); });

}  // namespace
