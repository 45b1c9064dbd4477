/*
 * Turns the text of a configuration file into a Config plus a list of problems, and puts both back
 * into words for messages. load reads the file within fixed bounds and hands the text to parse,
 * which cuts it into numbered lines; each line is checked in full before its value is stored, so a
 * bad one leaves the Config untouched. The same word tables serve reading, error messages and
 * printing, which keeps the three in agreement.
 */
#include "common/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/platform.h"
#include "common/unique_fd.h"

namespace conf {
namespace {

enum class Kind { Path, Direction, LogLevel };

struct KeyDesc {
    const char* name;
    Kind kind;
};
// Rows must stand in the order of enum Key: parse_line casts a row's index to Key, and key_name
// indexes by Key.
constexpr std::array<KeyDesc, KEY_COUNT> KEYS = {{
    {"device_line", Kind::Path},
    {"scada_line", Kind::Path},
    {"device_direction", Kind::Direction},
    {"scada_direction", Kind::Direction},
    {"log_level", Kind::LogLevel},
}};

struct Word {
    const char* text;
    int value;
};
constexpr std::array<Word, 3> DIRECTIONS = {{
    {"rs485", static_cast<int>(Direction::Rs485)},
    {"rs485-if-supported", static_cast<int>(Direction::Rs485IfSupported)},
    {"none", static_cast<int>(Direction::None)},
}};
constexpr std::array<Word, 3> LOG_LEVELS = {{{"error", LOG_ERR}, {"notice", LOG_NOTICE}, {"info", LOG_INFO}}};

// The match is exact and case-sensitive, so "Info" is not "info". The pointer returned points into
// the table itself, or is null when no word fits.
template <size_t N>
const Word* find_word(const std::array<Word, N>& words, std::string_view text) {
    for (const Word& w : words)
        if (text == w.text) return &w;
    return nullptr;
}

template <size_t N>
const char* text_of(const std::array<Word, N>& words, int value) {
    for (const Word& w : words)
        if (w.value == value) return w.text;
    return "?";
}

template <size_t N>
std::string word_list(const std::array<Word, N>& words) {
    std::string s;
    // The last word is joined with " or ", the others with ", ": LOG_LEVELS gives "error, notice
    // or info".
    for (size_t i = 0; i < N; ++i) s += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + words[i].text;
    return s;
}

// Counting '\r' as a blank lets a file with CRLF line ends parse like one with plain newlines.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// What the file says, fit to be printed and logged: the file is data, and a
// control character in it must not reach a terminal or the journal.
constexpr size_t SHOWN_CHARS = 64;
std::string printable(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size() && i < SHOWN_CHARS; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        out += c < 0x20 || c >= 0x7f ? '?' : static_cast<char>(c);
    }
    if (s.size() > SHOWN_CHARS) out += "...";
    return out;
}

std::string quoted(std::string_view s) { return "\"" + printable(s) + "\""; }

// Empty when the value is a device path the board may open, else why not.
std::string path_fault(std::string_view v) {
    if (v.size() > MAX_PATH_CHARS) return "longer than " + std::to_string(MAX_PATH_CHARS) + " characters";
    for (char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7f) return "holds a blank, a control character or a byte outside ASCII";
    }
    // "/dev/" is five characters, so the size test turns away the bare prefix with no device name
    // after it.
    if (v.substr(0, 5) != "/dev/" || v.size() == 5) return "not an absolute path under /dev/";
    // Two dots in a row are refused anywhere, even inside a name such as "/dev/a..b".
    if (v.find("..") != std::string_view::npos) return "holds \"..\"";
    if (v.back() == '/') return "names a directory";
    return {};
}

// Call only with a value that value_fault has passed: the find_word results are dereferenced
// without a null check. Paths are copied into the Config's own strings, so they outlive the text
// being parsed.
void set_value(Config& c, Key k, std::string_view value, int line) {
    switch (k) {
        case DEVICE_LINE: c.device_line = value; break;
        case SCADA_LINE: c.scada_line = value; break;
        case DEVICE_DIRECTION: c.device_direction = static_cast<Direction>(find_word(DIRECTIONS, value)->value); break;
        case SCADA_DIRECTION: c.scada_direction = static_cast<Direction>(find_word(DIRECTIONS, value)->value); break;
        case LOG_LEVEL: c.log_level = find_word(LOG_LEVELS, value)->value; break;
        case KEY_COUNT: return;
    }
    // Line numbers start at 1, so this entry becomes nonzero and from_file turns true. A later
    // good line for the same key overwrites both value and number.
    c.from_line[k] = line;
}

// Empty when `value` is good for the key, else what is wrong with it.
std::string value_fault(Kind kind, std::string_view value) {
    switch (kind) {
        case Kind::Path: {
            const std::string why = path_fault(value);
            return why.empty() ? why : "bad path " + quoted(value) + ": " + why;
        }
        case Kind::Direction:
            if (find_word(DIRECTIONS, value) != nullptr) return {};
            return "bad word " + quoted(value) + ": takes " + word_list(DIRECTIONS);
        case Kind::LogLevel:
            if (find_word(LOG_LEVELS, value) != nullptr) return {};
            return "bad word " + quoted(value) + ": takes " + word_list(LOG_LEVELS);
    }
    return "bad value";
}

void parse_line(Loaded& l, std::string_view raw, int line) {
    // The length is taken before trimming, so blanks and comment text count towards the limit too.
    if (raw.size() > MAX_LINE_CHARS) {
        l.problems.push_back({line, {}, "line longer than " + std::to_string(MAX_LINE_CHARS) + " characters"});
        return;
    }
    const std::string_view text = trim(raw);
    // '#' opens a comment only as the first non-blank character. In "log_level = info # x" the
    // value is "info # x", which is refused as a bad word.
    if (text.empty() || text.front() == '#') return;
    // The split is at the first '='; any further one belongs to the value.
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        l.problems.push_back({line, printable(text), "no '=' in the line"});
        return;
    }
    const std::string_view key = trim(text.substr(0, eq));
    const std::string_view value = trim(text.substr(eq + 1));
    if (key.empty()) {
        l.problems.push_back({line, {}, "no key before '='"});
        return;
    }
    for (size_t k = 0; k < KEY_COUNT; ++k) {
        if (key != KEYS[k].name) continue;
        // A bad value is only reported, so a good one from an earlier line for the same key stays
        // in force.
        const std::string why = value_fault(KEYS[k].kind, value);
        if (why.empty())
            set_value(l.config, static_cast<Key>(k), value, line);
        else
            l.problems.push_back({line, KEYS[k].name, why});
        return;
    }
    l.problems.push_back({line, printable(key), "unknown key"});
}

Loaded file_problem(const std::string& file, const std::string& what) {
    Loaded l;
    l.file = file;
    l.present = true;
    l.problems.push_back({0, {}, what + ": every key keeps its built-in value"});
    return l;
}

}  // namespace

Loaded parse(std::string_view text) {
    Loaded l;
    l.present = true;
    int line = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        parse_line(l, text.substr(0, nl), ++line);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return l;
}

Loaded load(const std::string& file_arg) {
    const std::string file = file_arg.empty() ? plat::path(CONFIG_PATH) : file_arg;
    // Non-blocking, so that a FIFO planted at the name cannot hold the start up.
    UniqueFd fd(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Only a missing file is silent, with present left false; any other open error, such as
        // denied permission, becomes a problem.
        if (errno == ENOENT) {
            Loaded l;
            l.file = file;
            return l;
        }
        return file_problem(file, std::string("cannot be read: ") + strerror(errno));
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return file_problem(file, std::string("cannot be read: ") + strerror(errno));
    if (!S_ISREG(st.st_mode)) return file_problem(file, "not a regular file");
    const std::string too_long = "longer than " + std::to_string(MAX_FILE_BYTES) + " bytes";
    if (static_cast<unsigned long long>(st.st_size) > MAX_FILE_BYTES) return file_problem(file, too_long);
    // One byte more than allowed tells a file that grew since fstat.
    std::string text(MAX_FILE_BYTES + 1, '\0');
    size_t got = 0;
    // A read may return less than asked, so reading goes on until end of file or a full buffer.
    // Getting all 65537 bytes means the limit of 65536 was passed.
    while (got < text.size()) {
        const ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return file_problem(file, std::string("cannot be read: ") + strerror(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > MAX_FILE_BYTES) return file_problem(file, too_long);
    text.resize(got);
    // parse knows nothing of the path, so the name that problem_text prints has to be filled in
    // afterwards.
    Loaded l = parse(text);
    l.file = file;
    return l;
}

std::string problem_text(const Loaded& l, const Problem& p) {
    std::string s = l.file;
    if (p.line > 0) s += " line " + std::to_string(p.line);
    if (!p.key.empty()) s += ", key " + p.key;
    return s + ": " + p.what;
}

void report_problems(const Loaded& l) {
    for (const Problem& p : l.problems) {
        const std::string text = problem_text(l, p);
        fprintf(stderr, "%s\n", text.c_str());
        plat::syslog_line(LOG_ERR, text.c_str());
    }
    fflush(stderr);
}

// The bound check covers KEY_COUNT, which is a value of the enum but has no row in KEYS.
const char* key_name(Key k) { return k < KEY_COUNT ? KEYS[k].name : "?"; }
const char* direction_word(Direction d) { return text_of(DIRECTIONS, static_cast<int>(d)); }
const char* log_level_word(int priority) { return text_of(LOG_LEVELS, priority); }

// Returns a built-in value just as it does one from the file; from_file tells them apart.
// KEY_COUNT gives an empty string.
std::string value_text(const Config& c, Key k) {
    switch (k) {
        case DEVICE_LINE: return c.device_line;
        case SCADA_LINE: return c.scada_line;
        case DEVICE_DIRECTION: return direction_word(c.device_direction);
        case SCADA_DIRECTION: return direction_word(c.scada_direction);
        case LOG_LEVEL: return log_level_word(c.log_level);
        case KEY_COUNT: break;
    }
    return {};
}

}  // namespace conf
