#include "base/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>

#include "base/process_env.h"
#include "base/register_map.h"
#include "common/platform.h"

namespace {

// Lines are taken 29 characters at a time; a longer line counts as several.
constexpr size_t PIECE_SIZE = 30;

struct Piece {
    std::array<char, PIECE_SIZE> bytes{};
    size_t len = 0;  // bytes held, NULs included, so a copy is byte for byte
    // What a C string reading of the piece sees.
    size_t text_len() const { return strnlen(bytes.data(), len); }
};

bool read_piece(FILE* in, Piece& p) {
    p.len = 0;
    int c = 0;
    while (p.len + 1 < PIECE_SIZE && (c = getc(in)) != EOF) {
        p.bytes[p.len++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    p.bytes[p.len] = '\0';
    return p.len > 0;
}

// atoi over the first n characters. atoi leaves overflow undefined; here it
// saturates, which keeps every platform on the same answer.
long atoi_n(const char* s, size_t n) {
    size_t i = 0;
    while (i < n && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long long v = 0;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) v = std::min(v * 10 + (s[i] - '0'), LLONG_MAX / 16);
    v = negative ? -v : v;
    return static_cast<long>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// The line names the index when the text before any of its '-' reads as it.
bool names_index(const Piece& p, long index) {
    const size_t n = p.text_len();
    for (size_t at = 0; at < n; ++at) {
        if (p.bytes[at] == '-' && atoi_n(p.bytes.data(), at) == index) return true;
    }
    return false;
}

// The text after the first '-', cut to 16 bits (-3 becomes 65533).
uint16_t line_value(const Piece& p) {
    const size_t n = p.text_len();
    const char* dash = static_cast<const char*>(memchr(p.bytes.data(), '-', n));
    const size_t from = static_cast<size_t>(dash + 1 - p.bytes.data());
    return static_cast<uint16_t>(atoi_n(dash + 1, n - from));
}

struct FileError {
    const char* log;
    const char* out;
};
constexpr FileError OPEN_SETTINGS{"Error opening 'settings%d' file %s\n", "Error opening 'settings%d' file\n"};
constexpr FileError CLOSE_SETTINGS{"Can not close 'settings%d' file %s\n", "Can not close 'settings%d' file\n"};
constexpr FileError OPEN_TEMP{"Error opening 'temp_settings%d' file %s\n", "Error opening 'temp_settings%d' file\n"};
constexpr FileError CLOSE_TEMP{"Can not close 'temp_settings%d' file %s\n", "Can not close 'temp_settings%d' file\n"};

[[noreturn]] void fail(const FileError& e, uint16_t unit) {
    if (LogFd != nullptr) fprintf(LogFd, e.log, unit, time_text(plat::now()));
    printf(e.out, unit);
    EXIT(1);
}

std::string settings_dir() { return home + "SETTINGS"; }

std::string unit_file(const char* word, uint16_t unit) {
    char name[32];
    snprintf(name, sizeof name, "/%s%d", word, unit);
    return settings_dir() + name;
}

bool is_empty_mark(int first_byte) {
    return first_byte == EOF || first_byte == '\n' || first_byte == '\0' || first_byte == 0xFF;
}

// The data on flash before the stream is let go; false when any of it failed.
bool close_durably(FILE* f) {
    const bool written = fflush(f) == 0 && fsync(fileno(f)) == 0;
    return fclose(f) == 0 && written;
}

bool put_in_place(const std::string& temp, const std::string& path) { return rename_into_place(temp, path, settings_dir()); }

// Creates the file when missing; an empty one gets the 71 default lines.
// They are not appended in place: a power cut in the middle would leave a
// file that no longer counts as empty and lacks registers for good (every
// later write copies the lines it finds, no more). The content with the
// defaults goes to the temporary file, reaches flash, and replaces the file
// in one step.
void prepare(const std::string& path, const std::string& temp, uint16_t unit) {
    FILE* f = plat::fopen_regular(path.c_str(), "a+");
    if (f == nullptr) fail(OPEN_SETTINGS, unit);
    if (!is_empty_mark(getc(f))) {
        if (fclose(f) != 0) fail(CLOSE_SETTINGS, unit);
        return;
    }
    rewind(f);
    std::string content;
    for (int c; (c = getc(f)) != EOF;) content.push_back(static_cast<char>(c));
    if (fclose(f) != 0) fail(CLOSE_SETTINGS, unit);
    FILE* out = plat::fopen_regular(temp.c_str(), "w");
    if (out == nullptr) fail(OPEN_TEMP, unit);
    fwrite(content.data(), 1, content.size(), out);
    for (int i = 0; i < DESC_WORDS; ++i) fprintf(out, "%d-%u\n", i, static_cast<unsigned>(DataDesc[i].start));
    if (!close_durably(out)) fail(CLOSE_TEMP, unit);
    put_in_place(temp, path);
}

}  // namespace

void settings_scan(FILE* in, uint16_t first, uint16_t* values, uint16_t count) {
    std::fill_n(values, count, uint16_t{0});
    long wanted = first;
    uint16_t stored = 0;
    Piece p;
    while (stored < count && read_piece(in, p)) {
        if (!names_index(p, wanted)) continue;
        values[stored++] = line_value(p);
        ++wanted;
    }
}

void settings_copy_replacing(FILE* in, FILE* out, uint16_t first, const uint16_t* values, uint16_t count) {
    bool replacing = false;
    uint16_t written = 0;
    Piece p;
    while (read_piece(in, p)) {
        if (!replacing) replacing = names_index(p, first);
        // The replaced lines' own indices are not looked at.
        if (replacing && written < count) {
            fprintf(out, "%d-%d\n", first + written, values[written]);
            ++written;
        } else {
            fwrite(p.bytes.data(), 1, p.len, out);
        }
    }
}

void SettingsReadFromFile(uint16_t first, uint16_t* values, uint16_t count, uint16_t unit) {
    const std::string path = unit_file("settings", unit);
    prepare(path, unit_file("temp_settings", unit), unit);
    FILE* f = plat::fopen_regular(path.c_str(), "r");
    if (f == nullptr) fail(OPEN_SETTINGS, unit);
    settings_scan(f, first, values, count);
    if (fclose(f) != 0) fail(CLOSE_SETTINGS, unit);
}

bool SettingsWriteInFile(uint16_t first, const uint16_t* values, uint16_t count, uint16_t unit) {
    const std::string path = unit_file("settings", unit);
    const std::string temp = unit_file("temp_settings", unit);
    prepare(path, temp, unit);
    FILE* in = plat::fopen_regular(path.c_str(), "r");
    if (in == nullptr) fail(OPEN_SETTINGS, unit);
    FILE* out = plat::fopen_regular(temp.c_str(), "w");
    if (out == nullptr) {
        fclose(in);
        fail(OPEN_TEMP, unit);
    }
    settings_copy_replacing(in, out, first, values, count);
    if (fclose(in) != 0) {
        fclose(out);
        fail(CLOSE_SETTINGS, unit);
    }
    // A temporary file that did not fully reach flash never replaces the settings.
    if (!close_durably(out)) fail(CLOSE_TEMP, unit);

    // rename replaces the settings in one step: there is no moment without a
    // settings file, as there would be between removing the old and moving the new.
    printf("Command: mv %s %s\n", temp.c_str(), path.c_str());
    const bool replaced = put_in_place(temp, path);
    printf("Command:  chmod 777 %s\n", path.c_str());
    chmod(path.c_str(), 0777);
    return replaced;
}
