// One test's bench: a work directory (a throw-away simulation root, whose su/
// holds the simulated SU's log and archives as in the other suites), the
// board's home disk, the VM, the simulated SU on the guest's ttyS2 and the
// SCADA masters on its ttyS1.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_vm.h"
#include "sim_root.h"
#include "sim_su.h"
#include "well_pad.h"

namespace zv {

// The SU the bench's board finds: type 3 at address 5, SCADA line at 19200.
inline std::vector<std::string> bench_su(const std::vector<std::string>& more = {}) {
    std::vector<std::string> a{"--address", "5", "--type", "3", "--protocol", "0", "--speed", "4"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

class BenchPad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(image_dir().empty()) << "ZRN_BENCH_IMAGE is not set: tests/vm/bench_image.sh makes the image";
        home_ = root_.path("home.img");
        ASSERT_TRUE(make_home_image(home_)) << "the home disk image";
    }
    void TearDown() override {
        if (HasFailure() && vm_) printf("--- the guest's console\n%s\n", tail(vm_->console(), 6000).c_str());
        su_.reset();
        vm_.reset();
    }

    // Boots the VM; then, unless `su_args` is empty, the SU on its device line.
    void boot(const std::vector<std::string>& su_args, const std::vector<std::string>& words = {}) {
        VmOptions o;
        o.home_image = home_;
        o.kernel_words = words;
        boot_with(o, su_args);
    }
    // The same on a machine of the test's own options.
    void boot_with(const VmOptions& options, const std::vector<std::string>& su_args, int timeout_ms = 60000) {
        vm_ = std::make_unique<BenchVm>(root_.dir());
        ASSERT_TRUE(vm_->start(options, timeout_ms)) << vm_->why();
        if (!su_args.empty()) start_su(su_args);
    }
    void start_su(std::vector<std::string> args) {
        args.insert(args.end(), {"--tty", vm_->line(2)});
        su_ = std::make_unique<zt::SimSu>(root_, args);
        ASSERT_TRUE(su_->ready()) << su_->process().err();
    }

    // One pymodbus call on the SCADA line; its one-line answer.
    std::string scada(int slave, const std::vector<std::string>& op) const {
        std::vector<std::string> args{std::string(ZRN_SOURCE_DIR) + "/tests/interop/scada_master.py", vm_->line(1),
                                      std::to_string(slave)};
        args.insert(args.end(), op.begin(), op.end());
        zt::Process p("/usr/bin/python3", args, root_.dir(), root_.dir());
        p.wait_exit(15000);
        std::string out = p.out();
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }
    // Waits until the board serves `expected` for the SCADA read.
    bool serving(int slave, const std::vector<std::string>& op, const std::string& expected, int timeout_ms = 90000) const {
        return zt::eventually([&] { return scada(slave, op) == expected; }, timeout_ms);
    }
    std::string su_log() const { return zt::read_file(root_.path("su/requests.log")); }

    static std::string tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

    zt::SimRoot root_;
    std::string home_;
    std::unique_ptr<BenchVm> vm_;
    std::unique_ptr<zt::SimSu> su_;
};

// What the simulated SU holds unless written, as the master prints it.
inline std::string su_text(uint8_t fn, unsigned first, unsigned count) {
    std::string s;
    for (const uint16_t v : zt::su_values(fn, first, count)) s += (s.empty() ? "" : " ") + std::to_string(v);
    return s;
}

}  // namespace zv
