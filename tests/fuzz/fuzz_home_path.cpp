// The program path the home directory is cut from, any bytes: the result is 0
// or the last '/' before the first newline that follows neither '.' nor '/'.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/home.h"

namespace {

bool counts(const char* s, size_t i) { return s[i] == '/' && i > 0 && s[i - 1] != '.' && s[i - 1] != '/'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the string and its terminator, so any read past it is caught.
    std::vector<char> path(data, data + size);
    path.push_back('\0');
    const char* s = path.data();
    const int pos = home_path(s);

    const size_t len = strlen(s);
    const char* newline = static_cast<const char*>(memchr(s, '\n', len));
    const size_t end = newline != nullptr ? static_cast<size_t>(newline - s) : len;
    if (pos < 0 || static_cast<size_t>(pos) >= (end == 0 ? 1 : end)) __builtin_trap();
    if (pos > 0 && !counts(s, static_cast<size_t>(pos))) __builtin_trap();
    for (size_t i = static_cast<size_t>(pos) + 1; i < end; ++i)
        if (counts(s, i)) __builtin_trap();
    return 0;
}
