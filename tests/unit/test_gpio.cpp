/*
 * Exercises the GPIO code on a sysfs tree made of ordinary files: turning a pin name into a kernel
 * number, driving the LED line, and giving a low pulse. lay_out builds the tree under a temporary
 * root, the code under test reads or writes it, and the tests look at the return value, the
 * printed text or the files left behind. The pulse test uses a single file and swaps the platform
 * clock, so that each wait becomes a moment to look at what was written. The LED's line number and
 * the clock are process-wide, so they are reset after use.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/status_led.h"
#include "common/gpio.h"
#include "common/platform.h"
#include "scoped_root.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// The digits in the directory name are the chip's first kernel number and the label names its
// port. Pin 12 of port B on gpiochip32 is therefore 32 + 12 = 44.
struct Chip {
    std::string dir;  // "gpiochip64"
    std::string label;
};

// A sysfs GPIO tree under the root: chips with labels, the export files, and
// line directories with direction and value files.
void lay_out(const zt::SimRoot& root, const std::vector<Chip>& chips, const std::vector<int>& lines = {}) {
    const std::string gpio = root.path("sys/class/gpio/");
    for (const Chip& c : chips) {
        fs::create_directories(gpio + c.dir);
        zt::write_file(gpio + c.dir + "/label", c.label);
    }
    zt::write_file(gpio + "export", "");
    zt::write_file(gpio + "unexport", "");
    // Writing a number to this plain export file creates nothing, unlike in the kernel's sysfs, so
    // a test that needs a line's files has to list it here.
    for (int n : lines) {
        const std::string dir = gpio + "gpio" + std::to_string(n);
        fs::create_directories(dir);
        zt::write_file(dir + "/direction", "in");
        zt::write_file(dir + "/value", "0");
    }
}

const std::vector<Chip> PORTS_ABC = {{"gpiochip0", "PA\n"}, {"gpiochip32", "PB\n"}, {"gpiochip64", "PC\n"}};

struct Resolution {
    const char* name;
    std::vector<Chip> chips;
    int expected;
};

TEST(PinResolver, NamesToKernelNumbers) {
    // Read 99 characters at a time, the first 50 pieces hold 4950 letters x and the D comes in
    // piece 51. The chip starts at 96, so PD2 gives 98.
    const std::string huge_with_d = std::string(5000, 'x') + "D" + std::string(3000, 'y');
    // Listing order goes by name and not by creation: PA1 gives 1 from gpiochip0, although
    // gpiochip32 is laid out first and also has an A. A name without a pin part gives -1, while
    // one whose pin part is no number, as in PAxy, counts as pin 0.
    const Resolution cases[] = {
        {"PA9", PORTS_ABC, 9},
        {"PC0", PORTS_ABC, 64},
        {"PB12", PORTS_ABC, 44},
        {"PD3", PORTS_ABC, -1},
        {"pa9", PORTS_ABC, -1},  // the letter is compared with its case
        // The first chip in listing order whose label holds the letter wins.
        {"PA1", {{"gpiochip32", "PA PB"}, {"gpiochip0", "PA"}}, 1},
        {"PB1", {{"gpiochip32", "PA PB"}, {"gpiochip0", "PA"}}, 33},
        // A label read in 99-character lines still shows a letter far into it.
        {"PD2", {{"gpiochip96", huge_with_d}}, 98},
        {"PA2", {{"gpiochip0", ""}}, -1},
        {"PA2", {}, -1},
        {"P", PORTS_ABC, -1},
        {"", PORTS_ABC, -1},
        {"PAxy", PORTS_ABC, 0},
    };
    for (const Resolution& c : cases) {
        // A new root for each row keeps the chips of one row from answering for the next.
        zt::ScopedRoot root;
        ASSERT_TRUE(root.bound());
        lay_out(root, c.chips);
        EXPECT_EQ(autoopredelalkaNpinporta(c.name), c.expected) << c.name;
    }
}

TEST(PinResolver, ChipWithoutLabelFileIsPassedOver) {
    zt::ScopedRoot root;
    ASSERT_TRUE(root.bound());
    lay_out(root, {{"gpiochip64", "PC"}});
    // This chip is listed before gpiochip64, so the resolver meets it first; giving up there would
    // return -1 instead of 64 + 5 = 69.
    fs::create_directories(root.path("sys/class/gpio/gpiochip32"));  // no label
    EXPECT_EQ(autoopredelalkaNpinporta("PC5"), 69);
}

struct Transcript {
    const char* name;
    bool echo_label_source;
    // A std::string, because some of these texts contain a zero byte and a C string would end
    // there.
    std::string out;
};

TEST(PinResolver, PrintsItsWork) {
    // Npin prints the two characters after the port letter. For PB12 these are "12", but for PA9
    // they are "9" and the name's terminating zero, so such rows need the s suffix to keep their
    // full length.
    const Transcript cases[] = {
        {"PB12", false, "user defined: PB12\nport: B\nNpin: 12\nportaddr: 32\n\nret: 44\n"},
        // The base characters are taken from the listing line, line end included.
        {"PA9", false, "user defined: PA9\nport: A\nNpin: 9\0\nportaddr: 0\n\n\nret: 9\n"s},
        {"PC0", true, "user defined: PC0\nport: C\nNpin: 0\0\ncat /sys/class/gpio/gpiochip64/labelportaddr: 64\n\nret: 64\n"s},
        {"PZ1", true, "user defined: PZ1\nport: Z\nNpin: 1\0\n\nret: -1\n"s},
    };
    for (const Transcript& c : cases) {
        zt::ScopedRoot root;
        ASSERT_TRUE(root.bound());
        lay_out(root, PORTS_ABC);
        testing::internal::CaptureStdout();
        autoopredelalkaNpinporta(c.name, c.echo_label_source);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.name;
    }
}

class Led : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root.bound()); }
    // The line number would otherwise carry over into later tests.
    void TearDown() override { led_line_set(-1); }
    std::string line_file(int n, const char* f) const {
        return root.path("sys/class/gpio/gpio" + std::to_string(n) + "/" + f);
    }
    zt::ScopedRoot root;
};

TEST_F(Led, InitExportsAndMakesAnOutput) {
    lay_out(root, PORTS_ABC, {9});
    led_line_set(9);
    testing::internal::CaptureStdout();
    led_pin_init();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(zt::read_file(root.path("sys/class/gpio/export")), "9");
    EXPECT_EQ(zt::read_file(line_file(9, "direction")), "out");
}

TEST_F(Led, DriverWritesOneOnlyForOne) {
    lay_out(root, PORTS_ABC, {9});
    led_line_set(9);
    // Only exactly 1 switches the line on. Both 2 and 0 come right after a 1, so the "0" found
    // then was newly written and is not left from the step before.
    const std::pair<int, const char*> steps[] = {{1, "1"}, {2, "0"}, {1, "1"}, {0, "0"}, {-1, "0"}};
    for (const auto& [value, expected] : steps) {
        led_driver(value);
        EXPECT_EQ(zt::read_file(line_file(9, "value")), expected) << value;
    }
}

struct LedFailure {
    int gpio;
    bool export_unwritable;
    std::string out;
};

TEST_F(Led, FailuresAreReportedAndSurvived) {
    // A failed export ends the initialisation, so the first row has no direction message. The
    // driver is called all the same and reports its own failure in each row.
    const LedFailure cases[] = {
        {9, true, "Cannot open GPIO export for gpio9\nCannot open GPIO value for gpio9\n"},
        {9, false, "Cannot open GPIO direction for gpio9\nCannot open GPIO value for gpio9\n"},
        {-1, false, "Cannot open GPIO direction for gpio-1\nCannot open GPIO value for gpio-1\n"},
    };
    for (const LedFailure& c : cases) {
        zt::ScopedRoot local;
        ASSERT_TRUE(local.bound());
        lay_out(local, PORTS_ABC);  // no line directories
        if (c.export_unwritable) {
            fs::remove(local.path("sys/class/gpio/export"));
            // A directory cannot be opened for writing even by root, whom permission bits would
            // not stop.
            fs::create_directories(local.path("sys/class/gpio/export"));
        }
        led_line_set(c.gpio);
        testing::internal::CaptureStdout();
        led_pin_init();
        led_driver(1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.gpio;
    }
}

// The pulse as the value file sees it at every wait: each edge written on its
// own, and the low phase held for the time asked.
struct Wait {
    long us;
    std::string value_so_far;
};
std::vector<Wait> g_waits;
// Global because recording_sleep is a plain function and has no test object to reach.
int g_value_fd = -1;

void recording_sleep(long us) {
    char buf[16] = {};
    // Reads from offset 0 without moving the descriptor's position. A plain read would start at
    // the end of what was written and see nothing of it.
    const ssize_t n = pread(g_value_fd, buf, sizeof buf - 1, 0);
    g_waits.push_back({us, std::string(buf, n > 0 ? static_cast<size_t>(n) : 0)});
}
time_t fixed_now() { return 0; }

TEST(GpioPulse, HighLowHighWithTheLowHeld) {
    zt::SimRoot root;
    const std::string file = root.path("value");
    // An ordinary file keeps every write one after another, so the text at each wait is the
    // history of the edges: "1", then "10", then "101".
    zt::write_file(file, "");
    g_value_fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(g_value_fd, 0);
    g_waits.clear();
    plat::set_clock({fixed_now, recording_sleep});
    gpio_pulse_low(g_value_fd, 1000);
    // The clock is restored and the descriptor closed before the first check on the waits, because
    // a failed ASSERT returns at once and would leave the recording clock in place.
    plat::reset_clock();
    close(g_value_fd);
    ASSERT_EQ(g_waits.size(), 3u);
    EXPECT_EQ(g_waits[0].us, 1);
    EXPECT_EQ(g_waits[0].value_so_far, "1");
    EXPECT_EQ(g_waits[1].us, 1000);
    EXPECT_EQ(g_waits[1].value_so_far, "10");
    EXPECT_EQ(g_waits[2].us, 1);
    EXPECT_EQ(g_waits[2].value_so_far, "101");
}

}  // namespace
