// A directory of its own for one fuzzing process: on tmpfs where there is one,
// since targets that lay out files do it thousands of times a second, and
// removed with everything in it when the process ends normally.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string scratch_dir(const char* tag) {
    static std::string made;
    if (!made.empty()) return made;
    std::string pattern = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/zrn-fuzz-" + tag + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    made = pattern;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    return made;
}
