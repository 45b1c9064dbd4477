// The export to a stick attacked a second time, on the real binaries: the
// wall clock running fast under an export, and a stick that will not mount.
// A healthy export must end as a success, polling must go on, and the next
// insertion of a stick must get its export.
#include <sys/stat.h>

#include <algorithm>

#include "pad.h"
#include "usb_stick.h"

namespace {

using namespace zf;

constexpr unsigned kR = 26;

std::vector<std::string> archive_su(const std::vector<std::string>& more = {}) {
    std::vector<std::string> a{"--record-len", std::to_string(kR), "--capacity", "60", "--records", "5"};
    a.insert(a.end(), more.begin(), more.end());
    return online_su(a);
}


bool regular(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Regular export files anywhere on a stick's content.
int exports_on(const std::string& content) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(content, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().extension() == ".arh" && regular(it->path().string())) ++n;
    return n;
}

class ExportAttack : public Pad {
protected:
    void SetUp() override {
        Pad::SetUp();
        fs::create_directories(root_.app() + "ARCHIVES");
    }
    void seed(size_t records) { zt::write_file(root_.app() + "ARCHIVES/zrn_arch", zf::seed_records(records, kR)); }

    // Status words the board wrote into the SU, in order.
    std::vector<unsigned> statuses() const {
        std::vector<unsigned> v;
        for (const auto& r : su_->requests()) {
            const auto& b = r.bytes;
            if (r.answered() && b.size() == 8 && b[1] == 0x16 && b[2] == 0 && b[3] == 2)
                v.push_back(static_cast<unsigned>(b[4] << 8 | b[5]));
        }
        return v;
    }
    static std::string joined(const std::vector<unsigned>& v) {
        std::string s;
        for (unsigned x : v) s += std::to_string(x) + " ";
        return s;
    }
    bool mid_export() const {
        return zt::eventually([&] {
            const int s = su_->archive_status();
            return s >= 3 && s <= 90;
        }, 40000);
    }
    // A seeded archive, the board started, the stick sdb plugged and its export under way.
    void export_running(zt::UsbSticks& sticks, size_t seeded, const std::vector<std::string>& env = {}) {
        seed(seeded);
        start(archive_su(), env);
        ASSERT_TRUE(wait_out("Archive daemon started", 40000)) << diag();
        ASSERT_TRUE(zt::eventually([&] { return answered_polls() >= 2; }, 40000)) << diag();
        ASSERT_TRUE(sticks.plug("sdb"));
        ASSERT_TRUE(mid_export()) << joined(statuses()) << diag();
    }
};

// A wall clock that runs ahead (set forward by SCADA, or simply fast) under a
// healthy export: the archive process answers as often as ever, so the export
// must end as a success, not be declared failed on the wall clock's word.
TEST_F(ExportAttack, ClockRunningAheadDoesNotFailAHealthyExport) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    export_running(sticks, 2000, fast_clock(15));
    ASSERT_TRUE(zt::eventually([&] {
        const auto s = statuses();
        return !s.empty() && s.back() == 102;
    }, 90000)) << joined(statuses()) << "\n" << diag();
    const auto s = statuses();
    EXPECT_EQ(std::count(s.begin(), s.end(), 104u), 0) << "statuses the SU saw: " << joined(s);
    EXPECT_EQ(exports_on(sticks.content("sdb")), 1);
}

// A stick that will not mount is tried eleven times and then let be; polling
// goes on all the while, and the same stick made mountable and plugged again
// is served.
TEST_F(ExportAttack, StickThatWillNotMountIsTriedElevenTimesAndPollingGoesOn) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    start(archive_su());
    ASSERT_TRUE(wait_out("Archive daemon started", 40000)) << diag();
    ASSERT_TRUE(sticks.refuse_mount("sdb"));
    ASSERT_TRUE(sticks.plug("sdb"));
    const auto errors = [&] { return count_of(out(), "sdb mounting error."); };
    ASSERT_TRUE(zt::eventually([&] { return errors() >= 11; }, 40000)) << diag();
    const int polls = answered_polls();
    EXPECT_TRUE(zt::eventually([&] { return answered_polls() > polls + 3; }, 30000)) << diag();
    EXPECT_EQ(errors(), 11) << "no more attempts on the same insertion";
    // Pulled out, the stick is let go without an unmount: it was never mounted.
    const int releases = count_of(out(), "Command:  umount");
    ASSERT_TRUE(sticks.pull("sdb"));
    ASSERT_TRUE(sticks.mountable("sdb"));
    ASSERT_TRUE(sticks.scans_seen(3, 10000)) << diag();
    EXPECT_EQ(count_of(out(), "Command:  umount"), releases) << "no unmount for a stick that was never mounted";
    EXPECT_EQ(root_.calls("umount").size(), static_cast<size_t>(releases));
    ASSERT_TRUE(sticks.plug("sdb"));
    EXPECT_TRUE(zt::eventually([&] { return exports_on(sticks.content("sdb")) == 1; }, 90000))
        << joined(statuses()) << "\n" << diag();
}

}  // namespace
