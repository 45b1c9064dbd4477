/*
 * Hands one line of text from a writer to a later reader through a small file that is replaced by
 * rename. Failures stay silent on both sides, and the reader then gets an empty string.
 */
#include "base/last_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "common/platform.h"
#include "common/unique_fd.h"

namespace {

constexpr size_t LINE_MAX_LEN = 240;

}  // namespace

void keep_last_export(const std::string& line) {
    const std::string path = plat::path(LAST_EXPORT_PATH);
    const std::string temp = path + ".new";
    // A leftover temporary file would make the O_EXCL open fail.
    unlink(temp.c_str());
    UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return;
    const std::string text = line.substr(0, LINE_MAX_LEN) + "\n";
    const bool whole = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fd.reset();
    // Memory only: a status line lost with a power cut costs nothing.
    if (!whole || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

void forget_last_export() { unlink(plat::path(LAST_EXPORT_PATH).c_str()); }

std::string read_last_export() {
    UniqueFd fd(plat::open_regular(plat::path(LAST_EXPORT_PATH).c_str(), O_RDONLY));
    if (fd.get() < 0) return {};
    // The longest line kept is 240 characters plus its newline, and the read asks for exactly
    // those 241 bytes.
    std::array<char, LINE_MAX_LEN + 2> buf{};
    const ssize_t n = read(fd.get(), buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    std::string line(buf.data(), static_cast<size_t>(n));
    const size_t end = line.find_first_of("\n\r");
    if (end != std::string::npos) line.resize(end);
    // The unsigned cast keeps bytes from 0x80 up from counting as control characters where char is
    // signed.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return line;
}
