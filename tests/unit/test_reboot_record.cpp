// The record of the board's own reboots: how it is read, how it limits
// reboots across boots, torn records and a home it cannot be written in; and
// the platform's lines to the system log and the service manager.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/platform.h"
#include "common/reboot_record.h"
#include "datagram_sink.h"
#include "fake_clock.h"
#include "sim_root.h"

namespace {

namespace fs = std::filesystem;
using rebootrec::Entry;
using rebootrec::Record;

// Two boots to tell apart: an entry's second can be compared with the present uptime only when its
// boot id is that of the running boot.
constexpr const char* kBootA = "0f0e6a52-6a1c-4f5e-9b0f-3c1d2e4f5a6b";
constexpr const char* kBootB = "7c9d1e2f-0a1b-4c3d-8e5f-6a7b8c9d0e1f";

// Parsing is all or nothing: a text with any fault gives readable = false and no entries, even if
// some of its lines are whole. The end line carries the number of entries, so a lost line shows:
// one entry followed by "end 2" is refused.
TEST(RebootRecord, ReadsOnlyAWholeRecord) {
    struct Case {
        const char* what;
        std::string text;
        bool readable;
        size_t entries;
    };
    // Built by format, so the cuts below follow its real layout and the first case also checks
    // that parse accepts what format writes.
    const std::string whole = rebootrec::format({{kBootA, 10}, {kBootB, 20}});
    const Case cases[] = {
        {"whole", whole, true, 2},
        {"no entries", rebootrec::format({}), true, 0},
        {"empty file (a write lost before its data)", "", false, 0},
        {"cut inside an entry", whole.substr(0, whole.find(kBootB) + 5), false, 0},
        {"cut before its end line", whole.substr(0, whole.rfind("end")), false, 0},
        {"end line counts other entries", "zrn-reboots 1\n" + std::string(kBootA) + " 10\nend 2\n", false, 0},
        {"something after its end", whole + "x\n", false, 0},
        {"another header", "zrn-reboots 2\nend 0\n", false, 0},
        {"a negative boot second", "zrn-reboots 1\n" + std::string(kBootA) + " -5\nend 1\n", false, 0},
        {"a number out of range", "zrn-reboots 1\n" + std::string(kBootA) + " 99999999999999999999\nend 1\n", false, 0},
        {"binary garbage", std::string("\x7f\x00\xff\x12zrn", 7), false, 0},
        {"an entry without a boot id (its kernel gave none)", "zrn-reboots 1\n 42\nend 1\n", true, 1},
    };
    for (const Case& c : cases) {
        const Record r = rebootrec::parse(c.text);
        EXPECT_EQ(r.readable, c.readable) << c.what;
        EXPECT_EQ(r.entries.size(), c.entries) << c.what;
    }
    const Record r = rebootrec::parse(whole);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].boot, kBootB);
    EXPECT_EQ(r.entries[1].at, 20);
}

// allowed_at gives the second of the running boot from which a reboot may go, which is now itself
// when nothing holds it. At most two counted entries may remain. One of this boot counts until
// 3600 s after it; one of another boot counts until this boot is 3600 s old, since its age is
// unknown. For 10, 20, 30 and 35 at 40, two must expire, so the answer is 20 + 3600 = 3620.
TEST(RebootRecord, CountsEveryRebootOfTheLastHourNeverShort) {
    struct Case {
        const char* what;
        Record record;
        long long now;
        long long allowed;
    };
    const Case cases[] = {
        {"nothing yet", {true, {}}, 50, 50},
        {"two this boot", {true, {{kBootA, 10}, {kBootA, 20}}}, 30, 30},
        {"three this boot: until the oldest is an hour old", {true, {{kBootA, 10}, {kBootA, 20}, {kBootA, 30}}}, 40,
         3610},
        {"four this boot: until only two are left", {true, {{kBootA, 10}, {kBootA, 20}, {kBootA, 30}, {kBootA, 35}}}, 40,
         3620},
        {"three, the oldest an hour old", {true, {{kBootA, 10}, {kBootA, 2000}, {kBootA, 3000}}}, 3610, 3610},
        {"three of an earlier boot: an hour of this one", {true, {{kBootB, 5000}, {kBootB, 5010}, {kBootB, 5020}}}, 20,
         3600},
        // Set back after a reboot or unknown: the boot second is ahead of now,
        // so the entry cannot be of this boot.
        {"three said to be of this boot but later than now", {true, {{kBootA, 900}, {kBootA, 910}, {kBootA, 920}}}, 30,
         3600},
        {"two earlier, one this boot", {true, {{kBootB, 10}, {kBootB, 20}, {kBootA, 100}}}, 200, 3600},
        {"three of an earlier boot, an hour into this one", {true, {{kBootB, 10}, {kBootB, 20}, {kBootB, 30}}}, 3600,
         3600},
        {"torn: full", {false, {}}, 100, 3600},
        {"torn, an hour into this boot", {false, {}}, 3700, 3700},
    };
    for (const Case& c : cases) EXPECT_EQ(rebootrec::allowed_at(c.record, kBootA, c.now), c.allowed) << c.what;
    // A kernel that gives no boot id: every entry is taken for one of an earlier boot.
    EXPECT_EQ(rebootrec::allowed_at({true, {{"", 10}, {"", 20}, {"", 30}}}, "", 40), 3600);
}

// Drives request_reboot against a real record file, with the boot id and the uptime under the
// test's control.
class RebootRequests : public ::testing::Test {
protected:
    void SetUp() override {
        // The root has to be active before plat::init, and TearDown undoes both in the same order
        // so that later tests in this process do not work in a root that is gone.
        root_.activate();
        plat::init();
        fs::create_directories(root_.path("proc/sys/kernel/random"));
        boot(kBootA, 1000);
    }
    void TearDown() override {
        unsetenv("ZRN_ROOT");
        plat::init();
    }
    // Acts as a restart: the id and the uptime change while the record file stays, which is how
    // entries come to belong to an earlier boot.
    void boot(const char* id, time_t uptime) {
        zt::write_file(root_.path("proc/sys/kernel/random/boot_id"), std::string(id) + "\n");
        clock_.set(uptime);
    }
    std::string record() const { return zt::read_file(rebootrec::record_path(root_.app())); }

    zt::SimRoot root_;
    zt::FakeClock clock_{0};
};

// Requests at 1000, 1100 and 1200 go. The one at 1300 is held until the oldest is an hour old,
// 1000 + 3600 = 4600; second 4599 is still too early and 4600 is enough.
TEST_F(RebootRequests, FourthWithinTheHourIsHeldAcrossAReboot) {
    const std::string home = root_.app();
    for (int k = 0; k < 3; ++k) {
        clock_.set(1000 + 100 * k);
        const rebootrec::Decision d = rebootrec::request_reboot(home);
        EXPECT_TRUE(d.go) << k;
        EXPECT_TRUE(d.recorded) << k;
    }
    clock_.set(1300);
    rebootrec::Decision d = rebootrec::request_reboot(home);
    EXPECT_FALSE(d.go);
    EXPECT_EQ(d.until, 4600);
    const std::string before = record();
    clock_.set(4599);
    EXPECT_FALSE(rebootrec::request_reboot(home).go);
    // If held requests were recorded, asking again and again would keep pushing the end of the
    // hold away.
    EXPECT_EQ(record(), before) << "a held request is not written down";
    clock_.set(4600);
    d = rebootrec::request_reboot(home);
    EXPECT_TRUE(d.go);
    const Record r = rebootrec::parse(record());
    ASSERT_TRUE(r.readable) << record();
    // The entry of 1000 has expired, which leaves 1100, 1200 and the new 4600.
    ASSERT_EQ(r.entries.size(), 3u) << "what no longer counts is dropped: " << record();
    EXPECT_EQ(r.entries.back().at, 4600);
    EXPECT_FALSE(zt::exists(rebootrec::record_path(home) + ".new"));

    // After the reboot the boot clock starts again; the record's three still count.
    boot(kBootB, 30);
    // All three entries now carry another boot's id, so their seconds say nothing about their age
    // and the hold lasts until uptime 3600.
    d = rebootrec::request_reboot(home);
    EXPECT_FALSE(d.go);
    EXPECT_EQ(d.until, 3600);
    clock_.set(3600);
    EXPECT_TRUE(rebootrec::request_reboot(home).go);
}

TEST_F(RebootRequests, TornRecordHoldsForAnHourOfUptimeThenIsWrittenAfresh) {
    const std::string home = root_.app();
    const std::string path = rebootrec::record_path(home);
    const std::string whole = rebootrec::format({{kBootA, 10}});
    // An empty file, one whose end line is cut, and one full of zero bytes. Each round writes its
    // own file and sets the clock back to 120, so it does not depend on the round before.
    for (const std::string& torn : {std::string(), whole.substr(0, whole.size() - 4), std::string(100, '\0')}) {
        zt::write_file(path, torn);
        clock_.set(120);
        rebootrec::Decision d = rebootrec::request_reboot(home);
        EXPECT_FALSE(d.go);
        EXPECT_EQ(d.until, 3600);
        EXPECT_EQ(zt::read_file(path), torn) << "kept as it was while held";
        clock_.set(3600);
        d = rebootrec::request_reboot(home);
        EXPECT_TRUE(d.go);
        // Only the new entry is there: nothing is salvaged from the torn text, not even the entry
        // of second 10 that could still be read in it.
        EXPECT_EQ(zt::read_file(path), rebootrec::format({{kBootA, 3600}}));
    }
}

// go and recorded are separate answers. Without a record the reboots cannot be counted, so early
// uptime is treated like a full record; after an hour the reboot goes although it is still not
// written down.
TEST_F(RebootRequests, RebootThatCannotBeWrittenDownWaitsAnHourOfUptime) {
    const std::string home = root_.path("no-such-dir/");
    clock_.set(60);
    rebootrec::Decision d = rebootrec::request_reboot(home);
    EXPECT_FALSE(d.go);
    EXPECT_FALSE(d.recorded);
    EXPECT_EQ(d.until, 3600);
    clock_.set(3600);
    d = rebootrec::request_reboot(home);
    EXPECT_TRUE(d.go);
    EXPECT_FALSE(d.recorded);
}

TEST(RebootHoldLed, ThreeFlashesThenALongDarkEveryPeriod) {
    int rising = 0;
    long long dark_run = 0, longest_dark = 0, longest_light = 0, light_run = 0;
    bool was = false;
    for (long long ms = 0; ms < 4400; ms += 10) {
        const bool on = rebootrec::hold_led_on(ms);
        // was starts as false, so a light that is already on at 0 ms counts as a flash.
        rising += on && !was;
        dark_run = on ? 0 : dark_run + 10;
        light_run = on ? light_run + 10 : 0;
        longest_dark = std::max(longest_dark, dark_run);
        longest_light = std::max(longest_light, light_run);
        was = on;
    }
    EXPECT_EQ(rising, 3);
    EXPECT_EQ(longest_light, 400);
    // Three lights of 400 ms and this dark leave 4400 - 1200 - 2400 = 800 ms for the two gaps
    // between the flashes.
    EXPECT_EQ(longest_dark, 2400);
    EXPECT_EQ(rebootrec::hold_led_on(4400), rebootrec::hold_led_on(0));
}

TEST(PlatformLines, SyslogDatagramCarriesFacilityNameAndPid) {
    zt::SimRoot root;
    root.activate();
    plat::init();
    zt::DatagramSink log(root.path("dev/log"));
    ASSERT_TRUE(log.bound());
    plat::set_syslog_name("zrn_test");
    plat::syslog_line(LOG_ERR, "ASU TP lose connection \n");
    plat::syslog_line(LOG_WARNING, "Reboot held: why");
    // Waiting for the second line is enough, since datagrams on a local socket arrive in the order
    // sent.
    ASSERT_TRUE(log.wait_for("Reboot held"));
    const auto& got = log.received();
    ASSERT_EQ(got.size(), 2u);
    const std::string pid = "zrn_test[" + std::to_string(getpid()) + "]: ";
    // The number is facility times 8 plus severity: 3 * 8 + 3 = 27, and 28 for a warning.
    EXPECT_EQ(got[0].rfind("<27>", 0), 0u) << got[0];  // daemon, err
    EXPECT_EQ(got[1].rfind("<28>", 0), 0u) << got[1];  // daemon, warning
    EXPECT_NE(got[0].find(pid + "ASU TP lose connection"), std::string::npos) << got[0];
    EXPECT_EQ(got[0].back(), 'n') << "no trailing blank or line end: " << got[0];
    unsetenv("ZRN_ROOT");
    plat::init();
}

// The message sent without a socket name must vanish. Its absence is proved by waiting for the
// later one and finding that alone. The variable changes with no plat::init in between, so notify
// has to notice it by itself.
TEST(PlatformLines, NotifyGoesToTheSocketNamedOnlyWhenThereIsOne) {
    zt::SimRoot root;
    zt::DatagramSink sd(root.path("notify"));
    ASSERT_TRUE(sd.bound());
    unsetenv("NOTIFY_SOCKET");
    plat::notify("READY=1");
    setenv("NOTIFY_SOCKET", sd.path().c_str(), 1);
    plat::notify("WATCHDOG=1");
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(sd.wait_for("WATCHDOG=1"));
    EXPECT_EQ(sd.received(), std::vector<std::string>{"WATCHDOG=1"});
}

}  // namespace
