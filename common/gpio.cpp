#include "common/gpio.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform.h"

namespace {

constexpr const char* GPIO_DIR = "/sys/class/gpio";
constexpr size_t LINE_BUF = 100;  // lines of the listing and of a label are read up to 99 characters

// The directory as "ls" lists it: hidden entries left out, names in byte order.
std::vector<std::string> gpio_listing() {
    std::vector<std::string> names;
    DIR* d = opendir(plat::path(GPIO_DIR).c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Whether any line of the chip's label holds the port letter. A label that
// cannot be read holds nothing, and the search goes on with the next chip.
bool label_has_letter(const std::string& chip, char letter) {
    FILE* f = fopen(plat::path(std::string(GPIO_DIR) + "/" + chip + "/label").c_str(), "r");
    if (f == nullptr) return false;
    char line[LINE_BUF];
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != nullptr) found = strchr(line, letter) != nullptr;
    fclose(f);
    return found;
}

// Value of the leading decimal digits of at most two characters.
int two_digit_value(const char* text) {
    int v = 0;
    for (int i = 0; i < 2 && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
    return v;
}

std::string line_path(int gpio, const char* file) {
    char rel[64];
    snprintf(rel, sizeof rel, "%s/gpio%d/%s", GPIO_DIR, gpio, file);
    return plat::path(rel);
}

bool write_text(const std::string& path, const char* mode, const char* text) {
    FILE* f = fopen(path.c_str(), mode);
    if (f == nullptr) return false;
    fputs(text, f);
    fclose(f);
    return true;
}

void write_edge(int fd, const char* value) { [[maybe_unused]] ssize_t n = write(fd, value, 1); }

}  // namespace

int autoopredelalkaNpinporta(const char* pin_name, bool echo_label_source) {
    if (pin_name == nullptr) pin_name = "";
    // Characters 1 to 3 of the name; a short name reads as ended there.
    char name[4] = {};
    memcpy(name, pin_name, strnlen(pin_name, sizeof name));
    const char port = name[1];
    printf("user defined: %s\n", pin_name);
    printf("port: %c\n", port);
    printf("Npin: %c%c\n", name[2], name[3]);

    int result = -1;
    if (port != '\0') {
        for (const std::string& entry : gpio_listing()) {
            // The listing line as the listing command would give it, line end included:
            // the base characters are the two that follow "gpiochip" in it.
            std::string line = entry + "\n";
            if (line.size() >= LINE_BUF) line.resize(LINE_BUF - 1);
            const size_t at = line.find("gpiochip");
            if (at == std::string::npos) continue;
            if (!label_has_letter(entry, port)) continue;
            char base[3] = {};
            line.copy(base, 2, at + 8);
            if (echo_label_source) printf("cat %s/%s/label", GPIO_DIR, entry.c_str());
            printf("portaddr: %s\n", base);
            result = two_digit_value(base) + two_digit_value(name + 2);
            break;
        }
    }
    printf("\nret: %d\n", result);
    fflush(stdout);
    return result;
}

bool gpio_export(int gpio) {
    char text[16];
    snprintf(text, sizeof text, "%d", gpio);
    return write_text(plat::path(std::string(GPIO_DIR) + "/export"), "w", text);
}

bool gpio_set_direction(int gpio, const char* direction) {
    return write_text(line_path(gpio, "direction"), "r+", direction);
}

bool gpio_set_value(int gpio, int value) { return write_text(line_path(gpio, "value"), "r+", value == 1 ? "1" : "0"); }

int gpio_open_value(int gpio) { return open(line_path(gpio, "value").c_str(), O_RDWR | O_CLOEXEC); }

void gpio_pulse_low(int value_fd, long low_us) {
    write_edge(value_fd, "1");
    plat::sleep_us(1);
    write_edge(value_fd, "0");
    plat::sleep_us(low_us);
    write_edge(value_fd, "1");
    plat::sleep_us(1);
}
