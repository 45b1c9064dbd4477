// The mount table (/proc/mounts on the board, $ZRN_ROOT/proc/mounts under a
// simulation root): which device is mounted where. The kernel writes one
// mount a line, fields separated by blanks, and a blank, tab, newline or
// backslash inside a path as an octal escape ("\040"). A mount over another
// mount adds a line after it; the last line of a mount point is what is seen
// there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plat {

// A field of the table with its octal escapes undone.
std::string mount_field(std::string_view escaped);

// The devices mounted on `point` (a path as the table holds it, unescaped),
// in the table's order: the last one is what `point` shows.
std::vector<std::string> devices_mounted_on(std::string_view table, std::string_view point);

// The same from the table of this run (plat::path("/proc/mounts")); none when
// it cannot be read.
std::vector<std::string> devices_mounted_on(std::string_view point);

}  // namespace plat
