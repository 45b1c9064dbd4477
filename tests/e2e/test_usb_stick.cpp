// USB sticks under a simulation root (sim/stick.sh): the mount and umount
// stand-ins as the board's archive process runs them, by the state of the
// stick, the mount table they keep, and what a pulled stick leaves of the mount.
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
    bool plugged, refused, on_flash, mounted_before;
    int status;  // mount's exit status
};

class StickMount : public ::testing::TestWithParam<MountCase> {};

TEST_P(StickMount, SucceedsOnlyForAPluggedMountableStickNotMountedThereAlready) {
    const MountCase& k = GetParam();
    zt::SimRoot root;
    zt::UsbSticks sticks(root);
    ASSERT_TRUE(sticks.ok());
    ASSERT_TRUE(fs::is_directory(root.path("mnt/tmp"))) << "the board's mount point is laid out";
    if (k.plugged) {
        ASSERT_TRUE(sticks.plug("sdb"));
    }
    if (k.refused) {
        ASSERT_TRUE(sticks.refuse_mount("sdb"));
    }
    if (k.on_flash) zt::write_file(root.path("mnt/tmp/on-flash"), "x");
    if (k.mounted_before) {
        ASSERT_EQ(mount(root, "sdb"), 0);
    }

    EXPECT_EQ(mount(root, "sdb"), k.status) << k.what;
    const bool mounted = k.status == 0 || k.mounted_before;
    EXPECT_EQ(sticks.mounts(), mounted ? std::vector<std::string>{"sdb"} : std::vector<std::string>{}) << k.what;
    EXPECT_EQ(zt::read_file(root.path("proc/mounts")),
              mounted ? root.path("dev/sdb") + " " + root.path("mnt/tmp") + " auto rw 0 0\n" : "")
        << k.what;
    // What the board wrote to its own directory is hidden under a mount.
    EXPECT_EQ(zt::exists(root.path("mnt/tmp/on-flash")), k.on_flash && !mounted) << k.what;
    // Every call is recorded with the arguments it had.
    const std::string call = "-t auto " + root.path("dev/sdb") + " " + root.path("mnt/tmp");
    EXPECT_EQ(root.calls("mount"), std::vector<std::string>(k.mounted_before ? 2 : 1, call)) << k.what;
    if (!mounted) return;
    EXPECT_EQ(umount(root), 0);
    EXPECT_EQ(sticks.mounted(), "");
    EXPECT_EQ(zt::exists(root.path("mnt/tmp/on-flash")), k.on_flash) << "the board's directory is back";
}

INSTANTIATE_TEST_SUITE_P(States, StickMount,
                         ::testing::Values(MountCase{"plugged", true, false, false, false, 0},
                                           MountCase{"plugged, a file on flash", true, false, true, false, 0},
                                           MountCase{"no device node", false, false, false, false, 32},
                                           MountCase{"refused", true, true, false, false, 32},
                                           MountCase{"mounted there already", true, false, true, true, 32}),
                         [](const auto& p) { return "Case" + std::to_string(p.index); });

// Entries under a directory, for "the board's directory is empty".
size_t entries(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(Stick, KeepsItsContentAcrossPlugsAndAPulledStickKeepsItsLineUntilUnmounted) {
    zt::SimRoot root;
    zt::UsbSticks sticks(root);
    ASSERT_TRUE(sticks.ok());
    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_EQ(mount(root, "sdb"), 0);
    fs::create_directories(root.path("mnt/tmp/VEL/KYCT_31"));
    zt::write_file(root.path("mnt/tmp/VEL/KYCT_31/f.arh"), "data");
    EXPECT_EQ(zt::read_file(sticks.content("sdb") + "/VEL/KYCT_31/f.arh"), "data");
    ASSERT_EQ(umount(root), 0);
    EXPECT_EQ(zt::read_file(sticks.content("sdb") + "/VEL/KYCT_31/f.arh"), "data") << "unmounted, the stick keeps it";

    // Mounted again and written to, then pulled out before an unmount.
    ASSERT_EQ(mount(root, "sdb"), 0);
    zt::write_file(root.path("mnt/tmp/VEL/KYCT_31/g.arh"), "late");
    EXPECT_EQ(zt::read_file(sticks.content("sdb") + "/VEL/KYCT_31/g.arh"), "late");
    ASSERT_TRUE(sticks.pull("sdb"));
    EXPECT_FALSE(zt::exists(root.path("dev/sdb")));
    EXPECT_EQ(sticks.mounted(), "sdb") << "as on the board: mounted until unmounted";
    // Opening a file on it again, or making one, fails, as on a pulled stick.
    for (const char* path : {"mnt/tmp/VEL/KYCT_31/f.arh", "mnt/tmp/new"}) {
        FILE* f = fopen(root.path(path).c_str(), "a");
        EXPECT_EQ(f, nullptr) << path;
        if (f != nullptr) fclose(f);
    }
    EXPECT_NE(mkdir(root.path("mnt/tmp/VEL2").c_str(), 0777), 0);
    EXPECT_EQ(zt::read_file(sticks.content("sdb") + "/VEL/KYCT_31/f.arh"), "data") << "what it held when mounted";
    // As on the kernel, the writes the pull caught in the page cache are lost.
    EXPECT_FALSE(zt::exists(sticks.content("sdb") + "/VEL/KYCT_31/g.arh"));

    EXPECT_EQ(umount(root), 0);
    EXPECT_EQ(sticks.mounted(), "");
    ASSERT_TRUE(fs::is_directory(root.path("mnt/tmp")));
    EXPECT_EQ(entries(root.path("mnt/tmp")), 0u) << "the board's directory again, empty";
    EXPECT_EQ(umount(root), 32) << "nothing is mounted any more";
    // Another stick may be plugged meanwhile; pulling sdb again leaves its mount alone.
    ASSERT_TRUE(sticks.plug("sdc"));
    ASSERT_EQ(mount(root, "sdc"), 0);
    ASSERT_TRUE(sticks.pull("sdb"));
    EXPECT_EQ(sticks.mounted(), "sdc");
    EXPECT_TRUE(fs::is_directory(root.path("mnt/tmp")));
    EXPECT_EQ(umount(root), 0);
    EXPECT_EQ(sticks.mounted(), "");

    // Plugged in again, sdb holds what reached it before the pull, and only that.
    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_EQ(mount(root, "sdb"), 0);
    EXPECT_EQ(zt::read_file(root.path("mnt/tmp/VEL/KYCT_31/f.arh")), "data");
    EXPECT_FALSE(zt::exists(root.path("mnt/tmp/VEL/KYCT_31/g.arh")));
    EXPECT_EQ(root.calls("umount"), std::vector<std::string>(4, root.path("mnt/tmp")));
    EXPECT_EQ(root.calls("mount").size(), 4u);
}

// A mount over a mount, as the board would make it: the table shows both,
// the one below is hidden, and each umount takes off the last.
TEST(Stick, MountOverAMountStacksAndUnmountsLastFirst) {
    zt::SimRoot root;
    zt::UsbSticks sticks(root);
    ASSERT_TRUE(sticks.ok());
    zt::write_file(root.path("mnt/tmp/on-flash"), "x");
    for (const char* s : {"sdb", "sdc"}) {
        ASSERT_TRUE(sticks.plug(s));
        ASSERT_EQ(mount(root, s), 0) << s;
        zt::write_file(root.path("mnt/tmp/name"), s);
    }
    EXPECT_EQ(sticks.mounts(), (std::vector<std::string>{"sdb", "sdc"}));
    EXPECT_EQ(zt::read_file(root.path("mnt/tmp/name")), "sdc");
    EXPECT_EQ(zt::read_file(sticks.content("sdb") + "/name"), "sdb") << "the stick below is still read at its place";
    EXPECT_EQ(mount(root, "sdb"), 32) << "mounted there already, if hidden";

    ASSERT_EQ(umount(root), 0);
    EXPECT_EQ(sticks.mounts(), std::vector<std::string>{"sdb"});
    EXPECT_EQ(zt::read_file(root.path("mnt/tmp/name")), "sdb");
    EXPECT_EQ(zt::read_file(sticks.content("sdc") + "/name"), "sdc");
    ASSERT_EQ(umount(root), 0);
    EXPECT_EQ(sticks.mounts(), std::vector<std::string>{});
    EXPECT_EQ(zt::read_file(root.path("mnt/tmp/on-flash")), "x");
    EXPECT_EQ(entries(root.path("mnt/tmp")), 1u);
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
