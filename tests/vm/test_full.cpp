// The bench's full form: a Debian root with systemd and the board package
// installed by dpkg (tests/vm/full_image.sh), booted with the package's own
// units, their sandbox and device policy included. The sticks' disk driver
// is a module: the unit's DeviceAllow=block-sd is resolved when the unit
// starts, from the drivers loaded then, which is why the package has
// systemd-modules-load load it at boot.
#include <chrono>
#include <cstdio>
#include <regex>

#include "bench_pad.h"

namespace {

using zv::BenchPad;
using zv::su_text;

constexpr const char* kUnit = "zrn-monitor.service";
// Up to the board serving: 35 s on an idle machine, over two minutes on a busy one.
constexpr int kStartMs = 300000;

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

class Full : public BenchPad {
protected:
    // Each test boots an overlay of its own on the full form, so that what a
    // boot changes stays in the test.
    void SetUp() override {
        dir_ = zv::full_image_dir();
        ASSERT_FALSE(dir_.empty()) << "ZRN_BENCH_FULL_IMAGE is not set: tests/vm/full_image.sh makes the full form";
        for (const char* f : {"full.qcow2", "vmlinuz", "initrd.gz"})
            ASSERT_TRUE(zt::exists(dir_ + "/" + f)) << dir_ << "/" << f << " is missing: run tests/vm/full_image.sh";
        disk_ = root_.path("root.qcow2");
        ASSERT_EQ(zv::run_program({"qemu-img", "create", "-q", "-f", "qcow2", "-b", dir_ + "/full.qcow2", "-F",
                                   "qcow2", disk_}),
                  0);
    }

    // Boots under systemd; the SU on the device line once the guest's control shell answers.
    void boot_full(const std::vector<std::string>& words = {}) {
        zv::VmOptions o;
        o.root_disk = disk_;
        o.image = dir_;
        o.memory_mb = 512;
        o.kernel_words = words;
        o.kernel_words.push_back("systemd.journald.forward_to_console=1");
        started_ = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(boot_with(o, zv::bench_su(), 300000));
    }
    double since_start() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }

    std::string guest(const std::string& command) { return trimmed(vm_->run(command, nullptr, 60000)); }
    std::string show(const std::string& unit, const std::string& property) {
        return guest("systemctl show -P " + property + " " + unit);
    }
    std::string journal(const std::string& unit) { return guest("journalctl -b --no-pager -o cat -u " + unit); }
    // A command line run in the unit's control group, under its device policy.
    std::string in_unit(const std::string& command) {
        const std::string procs = "/sys/fs/cgroup" + show(kUnit, "ControlGroup") + "/cgroup.procs";
        return guest("sh -c 'echo $$ > " + procs + " && " + command + "' 2>&1");
    }
    bool sd_mod_loaded() { return guest("grep -c '^sd_mod ' /proc/modules") == "1"; }

    // The unit through its start (activating until the board program runs).
    ::testing::AssertionResult unit_active() {
        std::string state;
        if (zt::eventually([&] { return (state = guest("systemctl is-active " + std::string(kUnit))) == "active"; },
                           kStartMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << kUnit << " is '" << state << "'\n" << journal(kUnit);
    }
    // The board's own state line in the unit's status: the SU found and the SCADA line open.
    ::testing::AssertionResult su_online() {
        std::string text;
        if (zt::eventually(
                [&] {
                    text = show(kUnit, "StatusText");
                    return text.rfind("SU 5 online, type 3;", 0) == 0 && text.find("SCADA 19200 Bd") != std::string::npos;
                },
                kStartMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "StatusText is '" << text << "'\n" << su_log();
    }

    // The export file on the stick image (its path in the listing), once pulled.
    std::string export_on(const std::string& stick, std::string* path) {
        const std::string listing = zv::stick_listing(stick);
        for (size_t at = 0, nl; at < listing.size(); at = nl + 1) {
            nl = listing.find('\n', at);
            if (nl == std::string::npos) nl = listing.size();
            std::string line = listing.substr(at, nl - at);
            const size_t arh = line.find(".arh");
            if (arh == std::string::npos || line.find("VEL/KYCT_") == std::string::npos) continue;
            *path = line.substr(line.find("::") == std::string::npos ? 0 : line.find("::") + 2, arh + 4 - (line.find("::") + 2));
            return zv::stick_file(stick, *path);
        }
        return "";
    }

    void print_memory() {
        char p[64];
        snprintf(p, sizeof p, "/proc/%d/status", vm_->pid());
        const std::string s = zt::read_file(p);
        const size_t at = s.find("VmHWM:");
        if (at != std::string::npos) printf("bench: qemu %s\n", trimmed(s.substr(at, s.find('\n', at) - at)).c_str());
    }

    std::string dir_, disk_;
    std::chrono::steady_clock::time_point started_;
};

TEST_F(Full, UnitsUpAndAStickExportedWithItsDriverLoadedAtBootBeforeTheUnit) {
    ASSERT_NO_FATAL_FAILURE(boot_full());
    printf("bench: control shell after %.0f s\n", since_start());
    ASSERT_TRUE(unit_active());
    EXPECT_TRUE(serving(5, {"read-holding", "544", "10"}, su_text(3, 544, 10), kStartMs)) << su_log();
    printf("bench: first SCADA answer after %.0f s\n", since_start());
    ASSERT_TRUE(su_online());
    EXPECT_EQ(show(kUnit, "NRestarts"), "0");
    EXPECT_EQ(show("zrn-hubwake.service", "Result"), "success");

    // The sticks' driver was loaded at boot by systemd-modules-load from the
    // package's entry, and that was done before the unit started.
    EXPECT_TRUE(sd_mod_loaded());
    EXPECT_NE(journal("systemd-modules-load.service").find("Inserted module 'sd_mod'"), std::string::npos)
        << journal("systemd-modules-load.service");
    const long long loaded = atoll(show("systemd-modules-load.service", "ExecMainExitTimestampMonotonic").c_str());
    const long long unit_start = atoll(show(kUnit, "ExecMainStartTimestampMonotonic").c_str());
    EXPECT_GT(loaded, 0);
    EXPECT_LT(loaded, unit_start) << "systemd-modules-load ended at " << loaded << " us, the unit started at "
                                  << unit_start << " us";
    EXPECT_NE(guest("grep -c ' sd$' /proc/devices"), "0");

    const std::string stick = root_.path("stick.img");
    ASSERT_TRUE(zv::make_stick_image(stick));
    ASSERT_TRUE(vm_->plug("s1", stick));
    EXPECT_TRUE(zt::eventually([&] { return su_->archive_status() == 102; }, 240000))
        << "the SU's archive status is " << su_->archive_status() << "\n" << journal(kUnit);
    // The board's own account of it: the export went through on sda.
    std::string text;
    EXPECT_TRUE(zt::eventually(
        [&] { return (text = show(kUnit, "StatusText")).find(" on sda: ok") != std::string::npos; }, 30000))
        << text;
    const std::string log = journal(kUnit);
    EXPECT_EQ(log.find("not mounted after"), std::string::npos) << log;
    EXPECT_EQ(in_unit("head -c 512 /dev/sda | wc -c"), "512") << "the unit's device policy allows the stick";
    // What the board says it wrote is what the stick holds once pulled.
    std::smatch said;
    ASSERT_TRUE(std::regex_search(log, said, std::regex(R"(Export to sda: (\S+), \d+ records, (\d+) bytes written: ok)")))
        << log;
    print_memory();
    ASSERT_TRUE(vm_->pull("s1"));
    std::string path;
    const std::string file = export_on(stick, &path);
    EXPECT_EQ(path.substr(path.rfind('/') + 1), said[1].str()) << zv::stick_listing(stick);
    EXPECT_EQ(std::to_string(file.size()), said[2].str()) << path;
    EXPECT_EQ(path.rfind("/VEL/KYCT_", 0), 0u) << path;
}

// The package as it was before it had systemd-modules-load load the sticks'
// driver: sd_mod is loaded only by the first stick, after the unit settled
// its device policy without the sd class.
TEST_F(Full, WithoutTheModulesLoadEntryTheFirstStickIsRefusedUntilTheUnitRestarts) {
    ASSERT_NO_FATAL_FAILURE(boot_full({"zrn.bench_rm=/usr/lib/modules-load.d/zrn01.conf"}));
    ASSERT_TRUE(unit_active());
    ASSERT_TRUE(su_online());
    ASSERT_FALSE(sd_mod_loaded()) << "the root still loads sd_mod at boot";
    // block-sd is resolved from the block majors the kernel lists: none named sd yet.
    EXPECT_EQ(guest("grep -c ' sd$' /proc/devices"), "0");

    const std::string stick = root_.path("stick.img");
    ASSERT_TRUE(zv::make_stick_image(stick));
    ASSERT_TRUE(vm_->plug("s1", stick));
    EXPECT_TRUE(zt::eventually([&] { return sd_mod_loaded() && guest("test -b /dev/sda && echo y") == "y"; }, 60000))
        << "the plug loads the driver";
    std::string log;
    EXPECT_TRUE(zt::eventually(
        [&] { return (log = journal(kUnit)).find("Stick sda not mounted after 11 attempts: no export") != std::string::npos; },
        180000))
        << log;
    // Why: the stick reads outside the unit; inside the unit's control group
    // (whose device program systemd made at its start) it cannot be opened,
    // and the mount the board ran, in the unit's mount namespace, is refused.
    EXPECT_EQ(guest("head -c 512 /dev/sda | wc -c"), "512");
    const std::string read = in_unit("head -c 512 /dev/sda | wc -c");
    EXPECT_NE(read.find("/dev/sda' for reading: Operation not permitted"), std::string::npos) << read;
    const std::string mount = in_unit("nsenter -t " + show(kUnit, "MainPID") + " -m mount -t auto /dev/sda /mnt/tmp");
    EXPECT_NE(mount.find("mount: /mnt/tmp: permission denied."), std::string::npos) << mount;
    printf("bench: in the unit: %s\nbench: in the unit: %s\n", read.c_str(), mount.c_str());

    // Started again with the driver loaded, the unit allows sd. The stick,
    // present at its start, is not served; the next one plugged is.
    ASSERT_EQ(guest("systemctl restart " + std::string(kUnit) + "; echo $?"), "0");
    ASSERT_TRUE(unit_active());
    ASSERT_TRUE(su_online());
    EXPECT_EQ(in_unit("head -c 512 /dev/sda | wc -c"), "512");
    ASSERT_TRUE(vm_->pull("s1"));
    const std::string second = root_.path("stick2.img");
    ASSERT_TRUE(zv::make_stick_image(second));
    ASSERT_TRUE(vm_->plug("s2", second));
    EXPECT_TRUE(zt::eventually(
        [&] { return (log = journal(kUnit)).find(" bytes written: ok") != std::string::npos; }, 240000))
        << log;
    EXPECT_TRUE(zt::eventually([&] { return su_->archive_status() == 102; }, 30000)) << su_->archive_status();
}

}  // namespace
