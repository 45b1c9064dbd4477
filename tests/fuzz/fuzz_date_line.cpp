// Any line of the date file: what may reach "date" is nothing, "" for a blank
// line, or the setting form MMDDhhmm[[CC]YY][.ss] exactly as the line holds it
// between its blanks; never an option, never anything else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock_setting.h"

namespace {

bool digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// MMDDhhmm, then optionally YY or CCYY, then optionally .ss.
bool setting_form(std::string_view s) {
    if (s.size() >= 3 && s[s.size() - 3] == '.' && digits(s.substr(s.size() - 2))) s.remove_suffix(3);
    return (s.size() == 8 || s.size() == 10 || s.size() == 12) && digits(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so any read past the line is caught.
    const std::vector<char> bytes(data, data + size);
    const std::string_view line(bytes.data(), bytes.size());
    const std::optional<std::string> arg = date_file_argument(line);

    constexpr std::string_view BLANKS = " \t\r\n";
    const size_t first = line.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) {
        if (!arg || !arg->empty()) __builtin_trap();
        return 0;
    }
    const std::string text(line.substr(first, line.find_last_not_of(BLANKS) + 1 - first));
    const bool wanted = setting_form(text);
    if (arg.has_value() != wanted) __builtin_trap();
    if (arg && (*arg != text || arg->front() == '-')) __builtin_trap();
    return 0;
}
