// File names taken from a directory listing into the supervisor's fixed
// lists: 39 characters and the terminating zero each, never more.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>

namespace mon {

inline constexpr size_t NAME_SIZE = 40;
using FileName = std::array<char, NAME_SIZE>;

// Copies src into dst when it fits whole; a name that does not fit is not
// cut, since a cut name would name another file.
bool store_name(FileName& dst, const char* src);

// Calls `fn` with each entry name of `dir` other than "." and "..", in
// directory order, until it returns false. Prints "Can't read <dir>" and
// returns false when the directory cannot be opened.
bool for_each_name(const std::string& dir, const std::function<bool(const char*)>& fn);

// Fills `out` with the entries of `dir` (other than "." and "..") that `keep`
// accepts and that fit a FileName, in directory order, until it is full.
// Prints "Can't read <dir>" and returns 0 when the directory cannot be opened.
int list_names(const std::string& dir, std::span<FileName> out, const std::function<bool(const char*)>& keep);

}  // namespace mon
