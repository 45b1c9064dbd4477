// The board's own hardware on a real kernel: the LED and the hub's enable
// line through sysfs GPIO (the bench's zrn_gpio module writes every change of
// a line to the kernel log, "zrn_gpio: gpio N = V", which the console shows
// with the kernel's time stamp), the clock set with "date" from the SU's, and
// a reboot for a device line the stock kernel will not put in RS-485 mode,
// counted in the reboot record on the home disk.
#include <ctime>
#include <map>
#include <regex>
#include <sstream>

#include "bench_pad.h"
#include "common/reboot_record.h"

namespace {

using zv::BenchPad;
using zv::su_text;

constexpr int LED = 9;   // PA9
constexpr int HUB = 64;  // PC0

struct Edge {
    double at;  // seconds since the guest's boot, from the kernel's stamp
    int value;
};

// Every change of `gpio` the console shows, in order.
std::vector<Edge> edges(const std::string& console, int gpio) {
    std::vector<Edge> out;
    static const std::regex line(R"(\[\s*([0-9]+\.[0-9]+)\] zrn_gpio: gpio ([0-9]+) = ([01]))");
    for (std::sregex_iterator it(console.begin(), console.end(), line), end; it != end; ++it)
        if (std::stoi((*it)[2]) == gpio) out.push_back({std::stod((*it)[1]), std::stoi((*it)[3])});
    return out;
}

std::string values(const std::vector<Edge>& e) {
    std::string s;
    for (const Edge& x : e) s += std::to_string(x.value);
    return s;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// How many times each zrn_board process said `text` in the system log.
std::map<std::string, int> said_by(const std::string& console, const std::string& text) {
    std::map<std::string, int> n;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("zrn_board[");
        if (at == std::string::npos || line.find(text) == std::string::npos) continue;
        ++n[line.substr(at + 10, line.find(']', at) - at - 10)];
    }
    return n;
}

class Board : public BenchPad {
protected:
    std::string guest(const std::string& command) { return trimmed(vm_->run(command)); }
    std::string line_file(int gpio, const char* file) {
        return guest("cat /sys/class/gpio/gpio" + std::to_string(gpio) + "/" + file + " 2>/dev/null");
    }
};

// hubwake at boot: the hub line exported, made an output and given 1, 0, 1,
// the 0 held about a millisecond; then the LED made an output by the board,
// dark while no SU data come and flashing, one short flash per main-loop
// pass, once the SU is polled.
TEST_F(Board, HubPulsedAtBootAndLedFlashesWithSuData) {
    ASSERT_NO_FATAL_FAILURE(boot({}));
    ASSERT_TRUE(zt::eventually([&] { return line_file(LED, "direction") == "out"; }, 60000))
        << guest("ls /sys/class/gpio");

    const std::vector<Edge> hub = edges(vm_->console(), HUB);
    ASSERT_EQ(values(hub), "101") << "hubwake runs once, before the supervisor";
    const double low = hub[2].at - hub[1].at;
    EXPECT_GE(low, 0.001) << "the 0 is held at least 1 ms";
    EXPECT_LT(low, 0.5);
    EXPECT_LT(hub[1].at - hub[0].at, 0.5);
    EXPECT_EQ(line_file(HUB, "direction"), "out");
    EXPECT_EQ(line_file(HUB, "value"), "1") << "left high";

    // No SU yet: the LED has not been lit.
    EXPECT_EQ(values(edges(vm_->console(), LED)).find('1'), std::string::npos);
    EXPECT_EQ(line_file(LED, "value"), "0");

    ASSERT_NO_FATAL_FAILURE(start_su(zv::bench_su()));
    ASSERT_TRUE(vm_->wait_console("SU 5 found: type 3", 90000)) << su_log();
    std::vector<Edge> led;
    ASSERT_TRUE(zt::eventually(
        [&] {
            led = edges(vm_->console(), LED);
            return led.size() >= 40;
        },
        60000))
        << values(led);
    // On, then off at the start of the next housekeeping pass: each flash
    // lasts one pass of the main loop, which a 0.2 s read of the SCADA line
    // paces.
    ASSERT_EQ(led[0].value, 1);
    double longest = 0;
    for (size_t i = 0; i + 1 < led.size(); i += 2) {
        ASSERT_EQ(led[i].value, 1) << i;
        ASSERT_EQ(led[i + 1].value, 0) << i;
        longest = std::max(longest, led[i + 1].at - led[i].at);
    }
    EXPECT_LT(longest, 2.0);
    EXPECT_GT(led.back().at - led.front().at, 0.2 * 10) << "about one flash per pass, not a burst";
}

// The SU's clock days ahead of the guest's, which qemu's RTC starts at the
// host's time: the board sets the guest's clock to the SU's, read as the time
// of the zone "MSK-0", that is UTC.
TEST_F(Board, GuestClockSetToTheSusClock) {
    const long offset = 3 * 86400 + 1234;
    ASSERT_NO_FATAL_FAILURE(boot({}));
    const long long before = std::stoll("0" + guest("date +%s"));
    EXPECT_LE(std::llabs(before - static_cast<long long>(time(nullptr))), 30) << "the guest starts at the host's time";

    ASSERT_NO_FATAL_FAILURE(start_su(zv::bench_su({"--clock-offset", std::to_string(offset)})));
    // The SU's clock words are its local time; the board takes them as UTC.
    const auto su_now = [&] {
        const time_t t = time(nullptr) + offset;
        tm local{};
        localtime_r(&t, &local);
        return static_cast<long long>(timegm(&local));
    };
    long long diff = 0;
    EXPECT_TRUE(zt::eventually(
        [&] {
            diff = std::stoll("0" + guest("date +%s")) - su_now();
            return std::llabs(diff) <= 10;
        },
        120000))
        << "the guest is " << diff << " s off the SU";
}

struct Seeded {
    const char* name;
    int earlier;  // reboots of an earlier boot in the record before this one
    bool held;    // the third reboot of the hour goes ahead, a fourth is held
};

class RebootRecord : public Board, public ::testing::WithParamInterface<Seeded> {};

// The stock kernel's 16550A refuses RS-485 mode (ENOTTY) and there is no
// configuration to allow that: the poller's first transmit fails and the
// board reboots with reason 6 (error type 2), unless the record already
// holds three reboots of the last hour. Entries of an earlier boot count as
// this boot's uptime old, so the seeded ones are recent whatever their time.
TEST_P(RebootRecord, Rs485RefusedRebootsOrHoldsByTheRecord) {
    const Seeded s = GetParam();
    const std::string earlier_boot = "00000000-0000-4000-8000-000000000001";
    std::vector<rebootrec::Entry> seeded;
    for (int i = 0; i < s.earlier; ++i) seeded.push_back({earlier_boot, 100 + 60 * i});
    const std::string seed = rebootrec::format(seeded);
    ASSERT_TRUE(zv::put_home_file(home_, "/reboot_record", seed));

    ASSERT_NO_FATAL_FAILURE(boot({}, {"zrn.rs485=0"}));
    const char* reason = "RS-485_1 initialization error. rs485_error_type = 2 ";

    if (!s.held) {
        ASSERT_GE(vm_->wait_end(120000), 0) << "the guest did not reboot";
        EXPECT_NE(vm_->console().find("refuses RS-485 mode: Inappropriate ioctl for device"), std::string::npos);
        const rebootrec::Record r = rebootrec::parse(zv::home_file(home_, "/reboot_record"));
        ASSERT_TRUE(r.readable);
        ASSERT_EQ(r.entries.size(), static_cast<size_t>(s.earlier + 1));
        for (size_t i = 0; i < seeded.size(); ++i) EXPECT_EQ(r.entries[i].boot + " " + std::to_string(r.entries[i].at),
                                                             seeded[i].boot + " " + std::to_string(seeded[i].at));
        // This boot's: its own id, and seconds since it began.
        EXPECT_EQ(r.entries.back().boot.size(), 36u);
        EXPECT_NE(r.entries.back().boot, earlier_boot);
        EXPECT_LT(r.entries.back().at, 120);
        const std::string logs = zv::home_logs(home_);
        EXPECT_NE(logs.find(reason), std::string::npos) << logs;
        EXPECT_NE(logs.find("Command: reboot "), std::string::npos) << logs;
        return;
    }

    // Held: said once, the board stays up, and the LED shows the hold: three
    // flashes of 0.4 s, then 2.4 s dark, over and over.
    ASSERT_TRUE(vm_->wait_console("Reboot held: 3 reboots in the last 60 minutes already", 90000));
    std::smatch m;
    const std::string c = vm_->console();
    ASSERT_TRUE(std::regex_search(c, m, std::regex("the board stays up and reboots in ([0-9]+) s")));
    const long wait_s = std::stol(m[1]);
    EXPECT_GT(wait_s, 3600 - 200);
    EXPECT_LE(wait_s, 3600);

    std::vector<Edge> led;
    ASSERT_TRUE(zt::eventually(
        [&] {
            led = edges(vm_->console(), LED);
            return led.size() >= 2 * 3 * 3 + 1;
        },
        60000))
        << values(led);
    // From the first flash after a long dark: whole cycles.
    size_t first = 0;
    while (first + 1 < led.size() && !(led[first].value == 1 && first > 0 && led[first].at - led[first - 1].at > 1.5)) ++first;
    ASSERT_LT(first + 12, led.size()) << values(led);
    for (size_t cycle = 0; cycle < 2; ++cycle) {
        const size_t at = first + cycle * 6;
        for (size_t i = 0; i < 6; ++i) {
            const Edge& e = led[at + i];
            ASSERT_EQ(e.value, i % 2 == 0 ? 1 : 0) << at + i;
            const double lasts = led[at + i + 1].at - e.at;
            if (i < 5) {
                EXPECT_GT(lasts, 0.2) << at + i;
                EXPECT_LT(lasts, 0.9) << at + i;
            } else {
                EXPECT_GT(lasts, 1.8) << "the dark between cycles";
                EXPECT_LT(lasts, 3.4) << "the dark between cycles";
            }
        }
        EXPECT_NEAR(led[at + 6].at - led[at].at, 4.4, 0.6) << "one cycle";
    }
    EXPECT_TRUE(vm_->running()) << "a held reboot must not reboot";

    // What the board wrote is on the disk once synced; the record is as it was.
    vm_->run("sync");
    vm_->power_cut();
    EXPECT_EQ(zv::home_file(home_, "/reboot_record"), seed);
    const std::string logs = zv::home_logs(home_);
    EXPECT_NE(logs.find(reason), std::string::npos) << logs;
    EXPECT_EQ(logs.find("Command: reboot "), std::string::npos) << logs;
}

INSTANTIATE_TEST_SUITE_P(, RebootRecord,
                         ::testing::Values(Seeded{"ThirdInTheHourGoesAhead", 2, false},
                                           Seeded{"FourthInTheHourIsHeld", 3, true}),
                         [](const ::testing::TestParamInfo<Seeded>& i) { return std::string(i.param.name); });

// The integrator's configuration asks for RS-485 mode where the line has it:
// on the stock kernel each line's refusal is said once and the line is used
// as it is, so the board finds the SU and serves the master.
TEST_F(Board, RefusalTakenOnceWhereTheConfigurationAllowsIt) {
    ASSERT_TRUE(zv::put_home_file(home_, "/bench/zrn01.conf",
                                  "device_direction = rs485-if-supported\nscada_direction = rs485-if-supported\n"));
    ASSERT_NO_FATAL_FAILURE(boot(zv::bench_su(), {"zrn.rs485=0"}));
    ASSERT_TRUE(vm_->wait_console("SU 5 found: type 3", 90000)) << su_log();
    EXPECT_TRUE(serving(5, {"read-holding", "544", "10"}, su_text(3, 544, 10)));
    EXPECT_EQ(scada(5, {"read-input", "256", "20"}), su_text(4, 256, 20));
    const std::string refusal = "refuses RS-485 mode: Inappropriate ioctl for device; used without it";
    const std::string c = vm_->console();
    EXPECT_NE(c.find("bench: configuration from the home disk"), std::string::npos);
    // Once in each process that uses the line: the poller and, for what it
    // passes through, the board process on the device line; the board
    // process alone on the SCADA line.
    const std::map<std::string, int> device = said_by(c, "The device line /dev/ttyS2 " + refusal);
    const std::map<std::string, int> scada = said_by(c, "The SCADA line /dev/ttyS1 " + refusal);
    EXPECT_FALSE(device.empty());
    for (const auto& [pid, n] : device) EXPECT_EQ(n, 1) << "zrn_board[" << pid << "]";
    EXPECT_EQ(scada.size(), 1u);
    for (const auto& [pid, n] : scada) EXPECT_EQ(n, 1) << "zrn_board[" << pid << "]";
    EXPECT_EQ(c.find("initialization error"), std::string::npos);
    EXPECT_TRUE(vm_->running());
}

}  // namespace
