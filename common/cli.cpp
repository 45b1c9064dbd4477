/*
 * Sorts a command line into one Ask, then turns that Ask into printed text and an exit status. A
 * caller passes the result of probe to answer.
 */
#include "common/cli.h"

#include <cstdio>
#include <cstring>

namespace cli {

Ask probe(int argc, const char* const argv[], std::initializer_list<std::string_view> takes) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) break;
        const std::string_view arg = argv[i];
        if (arg == "--help") return Ask::Help;
        if (arg == "--version") return Ask::Version;
        // An argument without a leading '-' is passed over, so an option's value is not checked
        // against takes. The scan stops at the first decisive argument: "-x --help" is Refused
        // when -x is not taken.
        if (arg.empty() || arg[0] != '-') continue;
        bool taken = false;
        for (std::string_view t : takes) taken = taken || arg == t;
        if (!taken) return Ask::Refused;
    }
    return Ask::Run;
}

int answer(Ask ask, const About& about) {
    switch (ask) {
        case Ask::Help:
            printf("Usage: %s %s\n%s", about.name, about.usage, about.help);
            return 0;
        case Ask::Version:
            printf("%s %s\n", about.name, VERSION);
            return 0;
        case Ask::Refused:
            fprintf(stderr, "Usage: %s %s\n", about.name, about.usage);
            return USAGE_STATUS;
        case Ask::Run: break;
    }
    return 0;
}

}  // namespace cli
