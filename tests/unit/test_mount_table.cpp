// The mount table as the kernel writes it: which device a mount point shows,
// with octal escapes in paths, other mount points around it and mounts
// stacked on one point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/mount_table.h"
#include "common/platform.h"
#include "sim_root.h"
#include "unit_root.h"

namespace {

using Devices = std::vector<std::string>;

// The table is given as text, so a case needs no file. The devices are those expected on the
// point, the earliest mount first.
struct TableCase {
    const char* what;
    const char* table;
    const char* point;
    Devices devices;
};

TEST(MountTable, DevicesOnAPointInTableOrder) {
    // Three octal digits after a backslash stand for one byte: \040 is a blank, \134 a backslash,
    // \011 a tab. The caller passes the real path, so a point spelled with the escape matches
    // nothing. In \08 the 8 is no octal digit, and \04 has only two digits, so both stay as
    // written. A line with one field names no mount point and is passed over.
    const TableCase cases[] = {
        {"one stick", "/dev/sda /mnt/tmp vfat rw 0 0\n", "/mnt/tmp", {"/dev/sda"}},
        {"other mount points only", "proc /proc proc rw 0 0\n/dev/mmcblk0p1 / ext4 rw 0 0\n", "/mnt/tmp", {}},
        {"a longer or shorter path is another point",
         "/dev/sda /mnt/tmp2 vfat rw 0 0\n/dev/sdb /mnt/tmp/x vfat rw 0 0\n/dev/sdc /mnt vfat rw 0 0\n", "/mnt/tmp", {}},
        {"stacked: the last line is on top",
         "/dev/sda /mnt/tmp vfat rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n/dev/sdb /mnt/tmp vfat rw 0 0\n", "/mnt/tmp",
         {"/dev/sda", "/dev/sdb"}},
        {"blanks and a backslash escaped in both paths",
         "/r\\040t/dev/sd\\134b /r\\040t/mnt/tmp auto rw 0 0\n", "/r t/mnt/tmp", {"/r t/dev/sd\\b"}},
        {"tab escaped", "/dev/sda /mnt/a\\011b auto rw 0 0\n", "/mnt/a\tb", {"/dev/sda"}},
        {"the escaped form is not the path", "/dev/sda /r\\040t auto rw 0 0\n", "/r\\040t", {}},
        {"an escape cut short or not octal stays as it is",
         "/dev/a\\08 /mnt/tmp auto rw 0 0\n/dev/b\\04 /mnt/tmp\n", "/mnt/tmp", {"/dev/a\\08", "/dev/b\\04"}},
        {"no line end at the end, blank lines, a line of one field",
         "\n/dev/sdz\n\n/dev/sda   /mnt/tmp  auto", "/mnt/tmp", {"/dev/sda"}},
        {"empty table", "", "/mnt/tmp", {}},
    };
    for (const TableCase& c : cases) EXPECT_EQ(plat::devices_mounted_on(c.table, c.point), c.devices) << c.what;
}

TEST(MountTable, ReadFromTheRunsRootAndNoneWithoutATable) {
    zt::SimRoot root;
    root.activate();
    ASSERT_TRUE(plat::init());
    // A missing table gives an empty list, the same answer as a table without the point.
    EXPECT_EQ(plat::devices_mounted_on(plat::path("/mnt/tmp")), Devices{}) << "no proc/mounts";
    // Both fields carry the run's root as a prefix, because plat::path puts the point asked for
    // under that root and the comparison is of whole paths.
    zt::write_file(root.path("proc/mounts"), root.path("dev/sdb") + " " + root.path("mnt/tmp") + " auto rw 0 0\n");
    EXPECT_EQ(plat::devices_mounted_on(plat::path("/mnt/tmp")), Devices{root.path("dev/sdb")});
    zt::unit_root();
}

}  // namespace
