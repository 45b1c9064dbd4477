// The configuration file, any bytes: whatever a key is given is a value the
// board can use (a device path under /dev/ and nothing else, a known word),
// every problem names a line of the file and holds nothing a terminal or the
// journal would take for control, and what was taken, written back as a
// file, reads back the same and with no problem.
#include <syslog.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/config_file.h"

namespace {

bool printable(const std::string& s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7f) return false;
    }
    return true;
}

bool device_path(const std::string& p) {
    return p.size() > 5 && p.size() <= conf::MAX_PATH_CHARS && p.rfind("/dev/", 0) == 0 &&
           p.find("..") == std::string::npos && p.back() != '/' && p.find(' ') == std::string::npos && printable(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    int lines = 1;
    for (char c : text) lines += c == '\n';
    const conf::Loaded l = conf::parse(text);
    const conf::Config& c = l.config;
    if (!device_path(c.device_line) || !device_path(c.scada_line)) __builtin_trap();
    if (c.log_level != LOG_ERR && c.log_level != LOG_NOTICE && c.log_level != LOG_INFO) __builtin_trap();
    for (const conf::Problem& p : l.problems) {
        if (p.line < 1 || p.line > lines) __builtin_trap();
        if (!printable(p.key) || !printable(p.what)) __builtin_trap();
    }
    std::string again;
    for (size_t k = 0; k < conf::KEY_COUNT; ++k) {
        const auto key = static_cast<conf::Key>(k);
        if (c.from_line[k] < 0 || c.from_line[k] > lines) __builtin_trap();
        if (c.from_file(key)) again += std::string(conf::key_name(key)) + " = " + conf::value_text(c, key) + "\n";
    }
    const conf::Loaded back = conf::parse(again);
    if (!back.problems.empty()) __builtin_trap();
    for (size_t k = 0; k < conf::KEY_COUNT; ++k) {
        const auto key = static_cast<conf::Key>(k);
        if (conf::value_text(back.config, key) != conf::value_text(c, key)) __builtin_trap();
        if (back.config.from_file(key) != c.from_file(key)) __builtin_trap();
    }
    return 0;
}
