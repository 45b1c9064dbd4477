// hubwake as it runs at boot: the real binary under a simulation root with a
// laid-out sysfs GPIO tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "process.h"
#include "sim_root.h"

namespace fs = std::filesystem;

namespace {

// Each test lays out a small GPIO tree under its own root, runs hubwake to its end, then judges it
// by exit status, output and what it left in the files. lay_out must finish before the process
// starts, since the kind of tree decides how far hubwake gets. The files are plain ones, so a
// write stays readable afterwards and a pulse that was not given leaves the value file empty.
enum class Line { Complete, NoLineDir, NoValueFile, ExportUnwritable, NoPortC };

void lay_out(const zt::SimRoot& root, Line kind) {
    const std::string gpio = root.path("sys/class/gpio/");
    const char* chips[][2] = {{"gpiochip0", "PA"}, {"gpiochip32", "PB"}, {"gpiochip64", "PC"}};
    for (const auto& [dir, label] : chips) {
        if (kind == Line::NoPortC && std::string(label) == "PC") continue;
        fs::create_directories(gpio + dir);
        zt::write_file(gpio + dir + "/label", std::string(label) + "\n");
    }
    // A directory in the file's place cannot be opened for writing even by root, which a read-only
    // file would not guarantee.
    if (kind == Line::ExportUnwritable)
        fs::create_directories(gpio + "export");
    else
        zt::write_file(gpio + "export", "");
    // The export file already exists here, so hubwake gets past it and fails at the direction file
    // instead.
    if (kind == Line::NoLineDir) return;
    fs::create_directories(gpio + "gpio64");
    zt::write_file(gpio + "gpio64/direction", "in");
    if (kind != Line::NoValueFile) zt::write_file(gpio + "gpio64/value", "");
}

TEST(Hubwake, PulsesTheHubLineAndLeavesItHigh) {
    zt::SimRoot root;
    lay_out(root, Line::Complete);
    zt::Process p(root.install("hubwake"), {}, root.app(), root.dir());
    ASSERT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(zt::read_file(root.path("sys/class/gpio/export")), "64");
    EXPECT_EQ(zt::read_file(root.path("sys/class/gpio/gpio64/direction")), "out");
    // Each edge is its own write, so the plain file keeps the whole sequence.
    EXPECT_EQ(zt::read_file(root.path("sys/class/gpio/gpio64/value")), "101");
    // The number 64 in the output is the base of the chip labelled PC, taken from its directory
    // name gpiochip64.
    const std::string out = p.out();
    EXPECT_NE(out.find("cat /sys/class/gpio/gpiochip64/labelportaddr: 64\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nret: 64\nretNportpin: 64\n"), std::string::npos) << out;
}

struct Failure {
    Line kind;
    const char* message;
};

TEST(Hubwake, StopsWithItsMessageWhenASysfsFileWillNotOpen) {
    const Failure cases[] = {
        {Line::ExportUnwritable, "retNportpin: 64\nCannot open GPIO export for gpio\n"},
        {Line::NoLineDir, "retNportpin: 64\nCannot open GPIO direction for gpio64\n"},
        {Line::NoValueFile, "retNportpin: 64\nCannot open GPIO value for gpio64\n"},
        {Line::NoPortC, "retNportpin: -1\nCannot open GPIO direction for gpio-1\n"},
    };
    for (const Failure& c : cases) {
        zt::SimRoot root;
        lay_out(root, c.kind);
        zt::Process p(root.install("hubwake"), {}, root.app(), root.dir());
        const int status = p.wait_exit();
        EXPECT_NE(status, 0) << c.message;
        // A status of -1 would also pass the check above, so it is ruled out separately.
        EXPECT_NE(status, -1) << "did not end by itself: " << c.message;
        const std::string out = p.out();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        const std::string value = root.path("sys/class/gpio/gpio64/value");
        EXPECT_EQ(zt::exists(value) ? zt::read_file(value) : "", "") << "pulse given despite: " << c.message;
    }
}

TEST(Hubwake, RefusesARelativeRoot) {
    zt::SimRoot root;
    lay_out(root, Line::Complete);
    // The tree is complete, so the relative root is the one thing left to refuse, and the empty
    // export file shows that hubwake stopped before its first write.
    zt::Process p(root.install("hubwake"), {}, root.app(), "relative/root");
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_EQ(zt::read_file(root.path("sys/class/gpio/export")), "");
}

}  // namespace
