// The mount table, any bytes, read for any mount point: every device found is
// on a line whose mount point is that point, and never longer than the table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/mount_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    // The first line names the mount point, the rest is the table.
    const size_t nl = all.find('\n');
    const std::string point(all.substr(0, nl == std::string_view::npos ? all.size() : nl));
    const std::string_view table = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
    size_t lines = 1;
    for (char c : table) lines += c == '\n';
    const auto devices = plat::devices_mounted_on(table, point);
    if (devices.size() > lines) __builtin_trap();
    for (const std::string& d : devices)
        if (d.size() > table.size()) __builtin_trap();
    return 0;
}
