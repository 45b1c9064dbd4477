// The settings-file passes over arbitrary text: no read or write out of
// bounds, entries beyond the count untouched, and a rewrite with nothing to
// write giving back the input byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/settings_file.h"

namespace {

constexpr uint16_t MAX_COUNT = 80;
constexpr uint16_t GUARD = 0xA5A5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint16_t first = static_cast<uint16_t>(data[0] | (data[1] & 0x7F) << 8);
    const uint16_t count = static_cast<uint16_t>(data[2] % (MAX_COUNT + 1));
    const bool rewrite_empty = data[3] & 1;
    data += 4;
    size -= 4;
    if (size == 0) return 0;

    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (in == nullptr) return 0;
    uint16_t values[MAX_COUNT + 1];
    for (uint16_t& v : values) v = GUARD;
    settings_scan(in, first, values, count);
    if (values[count] != GUARD) abort();

    rewind(in);
    char* out_text = nullptr;
    size_t out_size = 0;
    FILE* out = open_memstream(&out_text, &out_size);
    if (out != nullptr) {
        settings_copy_replacing(in, out, first, values, rewrite_empty ? 0 : count);
        fclose(out);
        if (rewrite_empty && (out_size != size || memcmp(out_text, data, size) != 0)) abort();
        free(out_text);
    }
    fclose(in);
    return 0;
}
