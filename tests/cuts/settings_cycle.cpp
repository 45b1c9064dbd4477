// zrn_settings_cycle HOME [ROUNDS]: writes the settings file of unit 0 under
// HOME (which ends with '/') round after round, every one of its 71 registers
// holding the round's number, and says "round N written" once a round's
// write has returned. No part of the board writes a settings file while it
// runs, so the power-cut tests cut this program's writes instead: the same
// code the board would run.
#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/process_env.h"
#include "base/register_map.h"
#include "base/settings_file.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: zrn_settings_cycle HOME [ROUNDS]\n");
        return 2;
    }
    home = argv[1];
    const long rounds = argc > 2 ? strtol(argv[2], nullptr, 10) : 0;
    for (long round = 1; rounds == 0 || round <= rounds; ++round) {
        std::array<uint16_t, DESC_WORDS> values{};
        values.fill(static_cast<uint16_t>(round));
        SettingsWriteInFile(0, values.data(), DESC_WORDS, 0);
        std::array<uint16_t, DESC_WORDS> back{};
        SettingsReadFromFile(0, back.data(), DESC_WORDS, 0);
        printf("round %ld written%s\n", round, back == values ? "" : ", read back otherwise");
        fflush(stdout);
    }
    return 0;
}
