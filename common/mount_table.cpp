/*
 * Reads the mount table in one go, then walks it line by line, splitting off the first two fields,
 * device and mount point. Fields are split while still escaped and decoded afterwards, so a blank
 * inside a path cannot break a field in two.
 */
#include "common/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "common/platform.h"

namespace plat {
namespace {

// The table is a kernel file of a few lines; a planted one of any size is
// read only this far.
constexpr size_t TABLE_MAX = 1 << 20;

bool octal(char c) { return c >= '0' && c <= '7'; }

// The next blank-separated field of line from pos on.
std::string_view next_field(std::string_view line, size_t& pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    return line.substr(start, pos - start);
}

}  // namespace

std::string mount_field(std::string_view escaped) {
    std::string out;
    out.reserve(escaped.size());
    for (size_t i = 0; i < escaped.size(); ++i) {
        // The bound requires three characters after the backslash; a shorter or non-octal sequence
        // is copied as it stands. "\040" gives 0 << 6 | 4 << 3 | 0 = 32, a blank.
        if (escaped[i] == '\\' && i + 3 < escaped.size() && octal(escaped[i + 1]) && octal(escaped[i + 2]) &&
            octal(escaped[i + 3])) {
            const int code = (escaped[i + 1] - '0') << 6 | (escaped[i + 2] - '0') << 3 | (escaped[i + 3] - '0');
            out += static_cast<char>(code & 0xFF);
            i += 3;
            continue;
        }
        out += escaped[i];
    }
    return out;
}

std::vector<std::string> devices_mounted_on(std::string_view table, std::string_view point) {
    std::vector<std::string> devices;
    while (!table.empty()) {
        const size_t end = table.find('\n');
        const std::string_view line = table.substr(0, end);
        // A last line without a newline is still looked at, and the table is then emptied, which
        // ends the loop.
        table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
        size_t pos = 0;
        const std::string_view device = next_field(line, pos);
        const std::string_view where = next_field(line, pos);
        if (!where.empty() && mount_field(where) == point) devices.push_back(mount_field(device));
    }
    return devices;
}

std::vector<std::string> devices_mounted_on(std::string_view point) {
    const int fd = open(path("/proc/mounts").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string table;
    std::array<char, 4096> buf{};
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        // The size is tested before appending, so the text can pass TABLE_MAX by less than one
        // buffer. A read error ends the loop like end of file, and what was read so far is
        // searched.
        if (n <= 0 || table.size() >= TABLE_MAX) break;
        table.append(buf.data(), static_cast<size_t>(n));
    }
    close(fd);
    return devices_mounted_on(table, point);
}

}  // namespace plat
