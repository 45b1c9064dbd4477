// What a program's command line asks for before it does anything: --help and
// --version are answered at once, and an option it does not take is refused,
// so that asking a program about itself on a live board starts nothing,
// touches no file and signals no process.
#pragma once

#include <initializer_list>
#include <string_view>

namespace cli {

// The one version of every program of the package.
inline constexpr const char* VERSION = "1.0.12";

// EX_USAGE would be 64; 2 is what Debian's own tools give for bad usage.
inline constexpr int USAGE_STATUS = 2;

enum class Ask { Run, Help, Version, Refused };

// The first argument that is --help, --version or an option (it begins with
// '-') not among `takes` decides; with none of them the program runs.
Ask probe(int argc, const char* const argv[], std::initializer_list<std::string_view> takes);

// How a program describes itself to --help and to a refusal.
struct About {
    const char* name;   // "zrn_board"
    const char* usage;  // "[-d] | --check-config"
    const char* help;   // the rest of --help, after the usage line; ends in '\n'
};

// For anything but Run: prints what was asked (help and version on standard
// output, a refusal's usage line on standard error) and gives the exit status.
int answer(Ask ask, const About& about);

}  // namespace cli
