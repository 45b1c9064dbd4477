// Sticks on a real kernel: usb-storage devices on FAT images, plugged into
// the guest's xHCI port and pulled out through qemu's monitor. An export
// lands whole on the FAT and reads back on the host as the SU holds it; a
// stick pulled in the middle of an export fails it, leaves nothing on the
// board's own flash, and the next stick gets its whole export.
#include <chrono>
#include <cstdio>

#include "archive_su.h"
#include "bench_pad.h"

namespace {

using Clock = std::chrono::steady_clock;

// 400 records waiting, the most the writer takes at once being far fewer: an
// export of some seconds on top of the sleeps between its progress steps.
constexpr size_t kRecords = 400;

std::vector<std::string> stick_su() {
    std::vector<std::string> more = zt::kFixedClock;
    more.insert(more.end(), {"--end-hold", "2", "--capacity", "1000", "--records", std::to_string(kRecords),
                             "--ring-start", "700"});
    return zt::archive_su(more);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class Sticks : public zv::BenchPad {
protected:
    // The board up on the archive SU and every record the SU made and its
    // fast archive on the board's flash. The writer fetches the fast archive
    // only in a run that takes new records, so a fetch the loaded guest lost
    // is made again by one more record.
    void board_holds_the_archive() {
        ASSERT_NO_FATAL_FAILURE(boot(stick_su()));
        const std::string fast = std::to_string(su_->fast_text().size());
        auto nudged = Clock::now();
        std::string sizes;
        ASSERT_TRUE(zt::eventually([&] {
            held_ = su_->records().size();
            sizes = vm_->run("cd /var/lib/zrn01/ARCHIVES && for f in zrn_arch fast_arch; do wc -c < $f; done");
            const bool records = sizes.rfind(std::to_string(held_ * zt::kRecordChars) + "\n", 0) == 0;
            if (records && sizes.find("\n" + fast + "\n") != std::string::npos) return true;
            if (records && seconds_since(nudged) > 30) {
                su_->command("record");
                nudged = Clock::now();
            }
            return false;
        }, 240000)) << held_ << " records; " << sizes << vm_->run("ls -l /var/lib/zrn01/ARCHIVES; tail -n 40 /var/lib/zrn01/SYS_LOGS/*")
                    << board_lines();
        ASSERT_GE(held_, kRecords);
    }
    // The system log's lines on the console (the kernel's left out).
    std::string board_lines() const {
        std::string out;
        const std::string c = vm_->console();
        size_t at = 0;
        for (size_t nl; (nl = c.find('\n', at)) != std::string::npos; at = nl + 1)
            if (c.compare(at, 1, "[") != 0) out += c.substr(at, nl - at + 1);
        return out;
    }

    size_t held_ = 0;

    std::vector<unsigned> statuses() const { return zt::id_values(*su_, 2); }
    // The SU told an export went through: 100, then 102.
    bool export_succeeded(int timeout_ms = 120000) const {
        return zt::eventually([&] {
            const auto s = statuses();
            return s.size() >= 2 && s[s.size() - 2] == 100 && s.back() == 102;
        }, timeout_ms);
    }
    // A fresh stick image plugged in as `id`; its image's path.
    std::string plug(const std::string& id) {
        const std::string image = root_.path(id + ".img");
        EXPECT_TRUE(zv::make_stick_image(image)) << image;
        EXPECT_TRUE(vm_->plug(id, image)) << id;
        return image;
    }
    // A guest command's exit status and output, once the guest's shell has
    // answered it within its time-out (a loaded guest may miss one).
    std::string answer(const std::string& command) {
        std::string out;
        int st = -1;
        zt::eventually([&] { return out = vm_->run(command, &st), st >= 0; }, 90000);
        return std::to_string(st) + " " + out;
    }
    // Nothing mounted on /mnt/tmp any more.
    bool unmounted() {
        return zt::eventually([&] {
            int st = -1;
            vm_->run("grep -q ' /mnt/tmp ' /proc/mounts", &st);
            return st == 1;
        }, 90000);
    }
    // The kernel's and the board's lines about the sticks, for the record.
    std::string stick_lines() {
        std::string out;
        // The kernel's lines from its own log, the system log's from the console.
        const std::string c = vm_->run("dmesg") + vm_->console();
        const size_t console_from = c.size() - vm_->console().size();
        size_t at = 0;
        for (size_t nl; (nl = c.find('\n', at)) != std::string::npos; at = nl + 1) {
            const std::string line = c.substr(at, nl - at);
            if (at >= console_from && line.rfind("[", 0) == 0) continue;
            for (const char* w : {"sd ", "FAT-fs", "usb ", "I/O error", "Buffer I/O", "mounting error", "Export"})
                if (line.find(w) != std::string::npos) {
                    out += line + "\n";
                    break;
                }
        }
        return out;
    }
};

TEST_F(Sticks, ExportLandsOnTheFatWithEverySection) {
    ASSERT_NO_FATAL_FAILURE(board_holds_the_archive());
    const std::string uptime = vm_->run("cut -d' ' -f1 /proc/uptime");
    const auto plugged = Clock::now();
    const std::string image = plug("stick1");
    ASSERT_TRUE(export_succeeded()) << zt::joined(statuses()) << "\n" << stick_lines();
    const double to_end = seconds_since(plugged);
    const auto status = statuses();
    EXPECT_TRUE(zt::rising_progress(status, {100, 102})) << zt::joined(status);
    printf("[ bench   ] plugged at guest uptime %s; plug to 102 %.1f s\n", uptime.c_str(), to_end);

    // The board unmounted the stick after its export (and may have mounted it
    // again, unserved); pulled now, the FAT holds what that unmount wrote out.
    ASSERT_TRUE(vm_->pull("stick1"));
    const std::string got = zv::stick_file(image, "/" + zt::export_path());
    EXPECT_TRUE(zt::export_sections(got, *su_, held_)) << zv::stick_listing(image) << stick_lines();
    printf("[ bench   ] kernel:\n%s", stick_lines().c_str());
}

TEST_F(Sticks, StickPulledHalfwayFailsTheExportLeavesTheFlashCleanAndTheNextStickGetsItWhole) {
    ASSERT_NO_FATAL_FAILURE(board_holds_the_archive());
    const std::string first = plug("stick1");
    ASSERT_TRUE(zt::eventually([&] {
        const int st = su_->archive_status();
        return st >= 40 && st <= 60;
    }, 120000)) << zt::joined(statuses()) << "\n" << stick_lines();
    ASSERT_TRUE(vm_->pull("stick1"));
    const auto pulled = Clock::now();

    ASSERT_TRUE(zt::eventually([&] {
        const auto s = statuses();
        return !s.empty() && s.back() == 102;
    }, 120000)) << zt::joined(statuses()) << "\n" << stick_lines();
    const double to_end = seconds_since(pulled);
    const auto status = statuses();
    EXPECT_TRUE(zt::rising_progress(status, {104, 102})) << zt::joined(status);
    EXPECT_LT(status[status.size() - 3], 100u) << zt::joined(status);
    printf("[ bench   ] pull to 102 %.1f s; %s\n", to_end, zt::joined(status).c_str());

    // The board let go of the pulled stick: its own directory under the
    // mount point is empty, and no export went under /mnt or into its home.
    ASSERT_TRUE(unmounted()) << vm_->run("cat /proc/mounts") << stick_lines();
    EXPECT_EQ(answer("ls -A /mnt/tmp"), "0 ");
    EXPECT_EQ(answer("find /mnt /var/lib/zrn01 -xdev \\( -name VEL -o -name '*.arh' \\) -print"), "0 ");
    printf("[ bench   ] the pulled stick holds:\n%s", zv::stick_listing(first).c_str());

    const std::string second = plug("stick2");
    ASSERT_TRUE(export_succeeded()) << zt::joined(statuses()) << "\n" << stick_lines();
    ASSERT_TRUE(vm_->pull("stick2"));
    EXPECT_TRUE(zt::export_sections(zv::stick_file(second, "/" + zt::export_path()), *su_, held_))
        << zv::stick_listing(second);
    ASSERT_TRUE(unmounted()) << vm_->run("cat /proc/mounts");
    EXPECT_EQ(answer("ls -A /mnt/tmp"), "0 ") << "after the second stick's unmount";
    printf("[ bench   ] kernel:\n%s", stick_lines().c_str());
}

}  // namespace
