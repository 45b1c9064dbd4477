#include "common/reboot_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/platform.h"

namespace rebootrec {

namespace {

constexpr const char* HEADER = "zrn-reboots 1";
constexpr size_t MAX_TEXT = 4096;
constexpr size_t MAX_BOOT_ID = 64;

bool valid_boot_id(const std::string& id) {
    if (id.size() > MAX_BOOT_ID) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return isxdigit(static_cast<unsigned char>(c)) || c == '-'; });
}

// The entry's age, never more than the truth (see the header).
long long age(const Entry& e, const std::string& boot, long long now) {
    if (!boot.empty() && e.boot == boot && e.at <= now) return now - e.at;
    return now;
}

// The boot second from which an entry no longer counts.
long long expiry(const Entry& e, const std::string& boot, long long now) { return now - age(e, boot, now) + WINDOW_S; }

// A torn record stands for a full window of entries from an earlier boot.
std::vector<Entry> counted_entries(const Record& record) {
    if (record.readable) return record.entries;
    return std::vector<Entry>(REBOOTS_PER_WINDOW, Entry{"", 0});
}

std::string read_text(const std::string& path, bool& missing) {
    missing = false;
    const int fd = plat::open_regular(path.c_str(), O_RDONLY);
    if (fd < 0) {
        missing = errno == ENOENT;
        return {};
    }
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 && text.size() <= MAX_TEXT;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

bool write_text(const std::string& path, const std::string& text) {
    const std::string fresh = path + ".new";
    unlink(fresh.c_str());
    const int fd = plat::open_regular(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    if (!written || rename(fresh.c_str(), path.c_str()) != 0) {
        unlink(fresh.c_str());
        return false;
    }
    const size_t slash = path.rfind('/');
    plat::sync_dir(slash == std::string::npos ? "." : path.substr(0, slash + 1).c_str());
    return true;
}

// Held for the lifetime of the object: one program at a time reads and writes
// the record. The lock is on the directory, which is always there.
class HomeLock {
public:
    explicit HomeLock(const std::string& home)
        : fd_(open(home.empty() ? "." : home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~HomeLock() {
        if (fd_ >= 0) close(fd_);
    }
    HomeLock(const HomeLock&) = delete;
    HomeLock& operator=(const HomeLock&) = delete;

private:
    int fd_;
};

}  // namespace

std::string record_path(const std::string& home) { return home + "reboot_record"; }

Record parse(const std::string& text) {
    Record r;
    r.readable = false;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != HEADER) return r;
    std::vector<Entry> entries;
    while (std::getline(in, line)) {
        // The last line says how many entries came before it: a record cut
        // short anywhere lacks it or disagrees.
        if (line.rfind("end ", 0) == 0) {
            char* end = nullptr;
            const long n = strtol(line.c_str() + 4, &end, 10);
            if (*end != '\0' || n != static_cast<long>(entries.size()) || in.peek() != EOF) return r;
            r.entries = std::move(entries);
            r.readable = true;
            return r;
        }
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) return r;
        Entry e;
        e.boot = line.substr(0, blank);
        const std::string at = line.substr(blank + 1);
        char* end = nullptr;
        errno = 0;
        e.at = strtoll(at.c_str(), &end, 10);
        if (!valid_boot_id(e.boot) || at.empty() || *end != '\0' || errno != 0 || e.at < 0) return r;
        entries.push_back(e);
    }
    return r;
}

std::string format(const std::vector<Entry>& entries) {
    std::string text = std::string(HEADER) + "\n";
    for (const Entry& e : entries) text += e.boot + " " + std::to_string(e.at) + "\n";
    text += "end " + std::to_string(entries.size()) + "\n";
    return text;
}

long long allowed_at(const Record& record, const std::string& boot, long long now) {
    std::vector<long long> ends;
    for (const Entry& e : counted_entries(record))
        if (age(e, boot, now) < WINDOW_S) ends.push_back(expiry(e, boot, now));
    if (static_cast<int>(ends.size()) < REBOOTS_PER_WINDOW) return now;
    std::sort(ends.begin(), ends.end());
    // Allowed once all but REBOOTS_PER_WINDOW - 1 of them have expired.
    return ends[ends.size() - REBOOTS_PER_WINDOW];
}

Decision request_reboot(const std::string& home) {
    const HomeLock lock(home);
    const std::string path = record_path(home);
    const std::string boot = plat::boot_id();
    const long long now = plat::boot_seconds();
    bool missing = false;
    const std::string text = read_text(path, missing);
    const Record record = missing ? Record{} : parse(text);

    Decision d;
    d.until = allowed_at(record, boot, now);
    if (d.until > now) return d;

    // Only what still counts is kept, so the record stays a few lines long.
    std::vector<Entry> keep;
    if (record.readable)
        for (const Entry& e : record.entries)
            if (age(e, boot, now) < WINDOW_S) keep.push_back(e);
    keep.push_back(Entry{boot, now});
    d.recorded = write_text(path, format(keep));
    // A reboot nobody could count goes ahead only once this boot has run for
    // a window: a loop through an unwritable record is one reboot a window.
    if (!d.recorded && now < WINDOW_S) {
        d.until = WINDOW_S;
        return d;
    }
    d.go = true;
    return d;
}

}  // namespace rebootrec

namespace rebootrec {

std::string held_line(long long wait_s) {
    char text[192];
    snprintf(text, sizeof text,
             "Reboot held: %d reboots in the last %lld minutes already; the board stays up and reboots in %lld s",
             REBOOTS_PER_WINDOW, WINDOW_S / 60, wait_s < 0 ? 0 : wait_s);
    return text;
}

bool hold_led_on(long long ms) {
    constexpr long long PERIOD_MS = 4400, FLASH_MS = 400, FLASHES = 3;
    const long long phase = ms % PERIOD_MS;
    return phase < 2 * FLASH_MS * FLASHES && (phase / FLASH_MS) % 2 == 0;
}

long long steady_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace rebootrec
