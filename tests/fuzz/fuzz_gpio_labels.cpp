// The pin-name resolver over a sysfs GPIO directory laid out from the input:
// entries of any name (hidden ones, names without "gpiochip", names longer
// than a listing line), chips with and without a label, labels of any bytes
// and length. The answer is -1 or the base of the first chip, in listing
// order, whose label shows the port letter, plus the pin digits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/gpio.h"
#include "common/platform.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_ENTRIES = 6;
constexpr size_t MAX_LABEL = 1024;
constexpr size_t LINE_CHARS = 99;  // what one read of a listing or label line holds

enum class Kind { NoLabel, Label, LabelIsDirectory, PlainFile };

struct Entry {
    std::string name;
    Kind kind;
    std::string label;
};

std::string g_gpio;

void set_up_once() {
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    setenv("ZRN_ROOT", scratch_dir("gpio").c_str(), 1);
    if (!plat::init() || !plat::simulated()) abort();
    g_gpio = plat::path("/sys/class/gpio");
}

struct Input {
    const uint8_t* data;
    size_t size, pos;
    size_t left() const { return size - pos; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::string bytes(size_t n) {
        n = std::min(n, left());
        std::string s(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return s;
    }
};

// Lays the entry out; false when the name is taken already.
bool lay_out(const Entry& e) {
    const std::string at = g_gpio + "/" + e.name;
    if (e.kind == Kind::PlainFile) {
        const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        close(fd);
        return true;
    }
    if (mkdir(at.c_str(), 0755) != 0) return false;
    if (e.kind == Kind::LabelIsDirectory) return mkdir((at + "/label").c_str(), 0755) == 0;
    if (e.kind == Kind::Label) {
        FILE* f = fopen((at + "/label").c_str(), "w");
        if (f == nullptr || fwrite(e.label.data(), 1, e.label.size(), f) != e.label.size() || fclose(f) != 0) abort();
    }
    return true;
}

// The label read as a reader of lines of LINE_CHARS characters sees it, each
// line as a C string.
bool label_shows(const std::string& label, char letter) {
    for (size_t from = 0; from < label.size();) {
        const size_t newline = label.find('\n', from);
        const size_t end = std::min({newline == std::string::npos ? label.size() : newline + 1, from + LINE_CHARS, label.size()});
        const std::string line = label.substr(from, end - from);
        if (memchr(line.c_str(), letter, strlen(line.c_str())) != nullptr) return true;
        from = end;
    }
    return false;
}

int leading_digits(const char* text, size_t at_most) {
    int v = 0;
    for (size_t i = 0; i < at_most && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
    return v;
}

int expected(const char* pin, std::vector<Entry> entries) {
    const size_t pin_len = strlen(pin);
    if (pin_len < 2) return -1;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const Entry& e : entries) {
        if (e.name[0] == '.' || e.kind != Kind::Label) continue;
        const std::string line = (e.name + "\n").substr(0, LINE_CHARS);
        const size_t at = line.find("gpiochip");
        if (at == std::string::npos || !label_shows(e.label, pin[1])) continue;
        const std::string base = line.substr(at + 8, 2);
        return leading_digits(base.c_str(), 2) + leading_digits(pin + 2, std::min<size_t>(pin_len - 2, 2));
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (set_up_once(), true);
    (void)ready;
    Input in{data, size, 0};
    // The pin name: up to 7 bytes, as its own C string.
    std::string pin_bytes = in.bytes(in.byte() % 8);
    std::vector<char> pin(pin_bytes.begin(), pin_bytes.end());
    pin.push_back('\0');

    std::error_code ec;
    fs::remove_all(g_gpio, ec);
    if (!fs::create_directories(g_gpio, ec)) abort();
    std::vector<Entry> entries;
    while (in.left() > 0 && entries.size() < MAX_ENTRIES) {
        const uint8_t flags = in.byte();
        std::string name = in.bytes(1 + in.byte() % 255);
        // What a directory entry can be called: no '/', no NUL, not "." or "..".
        std::replace(name.begin(), name.end(), '/', '_');
        std::replace(name.begin(), name.end(), '\0', '_');
        if (name == "." || name == "..") name += "_";
        Entry e{name, static_cast<Kind>(flags % 4), {}};
        if (e.kind == Kind::Label) {
            const size_t len = (in.byte() | static_cast<size_t>(in.byte()) << 8) % (MAX_LABEL + 1);
            e.label = in.bytes(len);
        }
        if (lay_out(e)) entries.push_back(std::move(e));
    }

    const int got = autoopredelalkaNpinporta(pin.data());
    if (got < -1 || got > 198) __builtin_trap();
    if (got != expected(pin.data(), entries)) __builtin_trap();
    return 0;
}
