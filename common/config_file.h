// The integrator's configuration file, /etc/zrn01/zrn01.conf: which devices
// the two lines are, how their direction is switched, and how much goes to
// the system log. Optional: without it every key has its built-in value, and
// a bad line costs only that line. A typo must never make a well pad deaf.
#pragma once

#include <syslog.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace conf {

inline constexpr const char* CONFIG_PATH = "/etc/zrn01/zrn01.conf";

// Bounds on what is read: the file is input from outside.
inline constexpr size_t MAX_FILE_BYTES = 65536;
inline constexpr size_t MAX_LINE_CHARS = 512;
inline constexpr size_t MAX_PATH_CHARS = 128;

// How a line's transceiver direction is switched.
enum class Direction {
    Rs485,             // the driver's RS-485 mode; a refusal makes the line unusable
    Rs485IfSupported,  // asked for; a refusal is said once and the line used as it is
    None,              // never asked: the adapter switches by itself
};

enum Key : size_t { DEVICE_LINE, SCADA_LINE, DEVICE_DIRECTION, SCADA_DIRECTION, LOG_LEVEL, KEY_COUNT };

struct Config {
    std::string device_line = "/dev/ttyS2";
    std::string scada_line = "/dev/ttyS1";
    Direction device_direction = Direction::Rs485;
    Direction scada_direction = Direction::Rs485;
    int log_level = LOG_NOTICE;
    // The line of the file each key's value came from; 0 for a built-in value.
    std::array<int, KEY_COUNT> from_line{};

    bool from_file(Key k) const { return from_line[k] != 0; }
};

// One thing wrong with the file. line 0 is the file as a whole.
struct Problem {
    int line = 0;
    std::string key;   // as written (made printable), or empty
    std::string what;  // what is wrong, value included
};

struct Loaded {
    std::string file;  // the path read, as this run sees it
    bool present = false;
    Config config;
    std::vector<Problem> problems;
};

// The file's text to values. Every line that is not good is a problem and
// changes nothing; of two good lines for one key the later wins.
Loaded parse(std::string_view text);

// Reads `file` (plat::path(CONFIG_PATH) when empty). Missing: built-in values
// and no problem. Not a regular file, unreadable or too long: one problem and
// built-in values.
Loaded load(const std::string& file = {});

// "<file> line <n>, key <key>: <what>" (no line for the whole file).
std::string problem_text(const Loaded& l, const Problem& p);

// Each problem on standard error and as a system-log line (LOG_ERR: it is
// said whatever the log level).
void report_problems(const Loaded& l);

const char* key_name(Key k);
const char* direction_word(Direction d);
const char* log_level_word(int priority);
// The value a key has in `c`, as the file would write it.
std::string value_text(const Config& c, Key k);

}  // namespace conf
