#include "base/params_file.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "base/process_env.h"
#include "common/platform.h"

namespace {

constexpr const char* PARAMS_FILE = "PARAMS.cng";
constexpr size_t FIELD_SIZE = 200;

// A key or value of at most FIELD_SIZE - 1 characters. Longer text is cut:
// matching looks only at the beginning, so cutting never changes the result.
struct Field {
    std::array<char, FIELD_SIZE> text{};
    size_t len = 0;
    void add(char c) {
        if (len + 1 < text.size()) text[len++] = c;
    }
    bool starts_with(std::string_view prefix) const { return std::string_view(text.data(), len).starts_with(prefix); }
    void clear() { len = 0; }
};

struct Entry {
    Field key;
    Field value;
    bool in_value = false;
    void clear() {
        key.clear();
        value.clear();
        in_value = false;
    }
};

// Reads one entry; false when the stream was already at its end.
bool read_entry(FILE* in, Entry& e) {
    e.clear();
    int c = getc(in);
    if (c == EOF) return false;
    for (; c != EOF && c != '\n' && c != '\0'; c = getc(in)) {
        if (c == ' ') continue;
        if (c == '#') {
            // The comment goes with its line end; the entry carries on with the next line.
            while (c != EOF && c != '\n') c = getc(in);
            if (c == EOF) break;
            continue;
        }
        if (c == '=' && !e.in_value) {
            e.in_value = true;
            continue;
        }
        (e.in_value ? e.value : e.key).add(static_cast<char>(c));
    }
    return true;
}

}  // namespace

bool params_read(FILE* in, int32_t& time_type) {
    Entry e;
    while (read_entry(in, e)) {
        if (e.key.starts_with("time_type")) {
            time_type = e.value.starts_with("time2") ? 1 : 0;
            return true;
        }
    }
    return false;
}

int GetZRN01ParamsConfFile(int32_t& time_type) {
    const std::string path = home + "SETTINGS/" + PARAMS_FILE;
    FILE* f = plat::fopen_regular(path.c_str(), "r");
    if (f == nullptr) {
        perror("Error opening file");
        printf("%s\n", path.c_str());
        return -1;
    }
    const bool found = params_read(f, time_type);
    fclose(f);
    return found ? 0 : -1;
}
