// The board's home directory pointed into a test's own directory for one
// test; the previous home comes back when it goes. For unit tests linked
// with the board library.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"

namespace zt {

class ScopedHome {
public:
    ScopedHome(const std::string& dir, std::initializer_list<const char*> subdirs) : saved_(home) { use(dir, subdirs); }
    ~ScopedHome() { home = saved_; }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    // Makes dir (ending in '/') the home directory, with its subdirectories.
    static void use(const std::string& dir, std::initializer_list<const char*> subdirs) {
        home = dir;
        for (const char* s : subdirs) std::filesystem::create_directories(dir + s);
    }
    // A directory below base whose path is longer than any fixed path buffer
    // of the board (several hundred characters), ending in '/'.
    static std::string deep(const std::string& base) {
        std::string d = base;
        for (char c = 'a'; c < 'f'; ++c) d += std::string(150, c) + "/";
        return d;
    }

private:
    std::string saved_;
};

}  // namespace zt
