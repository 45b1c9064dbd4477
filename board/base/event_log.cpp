#include "base/event_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/process_env.h"
#include "common/platform.h"

namespace {

// A close that fails while opening the log is fatal; the board cannot log.
[[noreturn]] void close_failed(const std::string& path) {
    printf("Can not close log file '%s'\n", path.c_str());
    EXIT(1);
}

FILE* open_for_append(const std::string& path) {
    FILE* f = plat::fopen_regular(path.c_str(), "a+");
    if (f != nullptr) fflush(f);
    return f;
}

// fopen/fclose results of creating the file: 0, -1 not opened, 1 not closed.
// A link, FIFO or device squatting on the log's name in the board's own
// directory is removed (never followed): otherwise the board could not log,
// and a start without a log ends the program at every start.
int create_file(const std::string& path) {
    // A second name on the current log is a set-aside the power cut between
    // its link and its unlink: the set-aside name already holds these lines,
    // and setting them aside again would archive them twice.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) ? st.st_nlink > 1 : !S_ISDIR(st.st_mode)))
        unlink(path.c_str());
    FILE* f = plat::fopen_regular(path.c_str(), "a");
    if (f == nullptr) return -1;
    return fclose(f) == 0 ? 0 : 1;
}

std::string part_name(const std::string& dir, const std::string& name) {
    return dir + "/" + name.substr(0, name.find('.')) + ".part" + std::to_string(getpid());
}

// Up to n bytes, fewer only at the end of the file; -1 on a read error.
ssize_t read_up_to(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, buf + got, n - got);
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool same_content(const std::string& a, const std::string& b) {
    const int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool same = fa >= 0 && fb >= 0;
    char ba[8192];
    char bb[sizeof ba];
    for (bool more = same; more;) {
        const ssize_t na = read_up_to(fa, ba, sizeof ba);
        const ssize_t nb = read_up_to(fb, bb, sizeof bb);
        same = na >= 0 && na == nb && memcmp(ba, bb, static_cast<size_t>(na)) == 0;
        more = same && na == static_cast<ssize_t>(sizeof ba);
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

// gzip's output goes to a private file first; only a complete copy, on
// flash, takes its .gz name, and never one that an older archive holds:
// link() refuses a name that exists where rename() would replace it.
// The private copy stays locked until its name is gone, so a leftover is
// known by its lock, whatever the pid in its name is after a reboot.
// The name taken, or "" when the copy failed.
std::string gzip_into(const std::string& dir, const std::string& src, const std::string& name) {
    const std::string part = part_name(dir, name);
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return "";
    bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
    const char* const argv[] = {"gzip", "-c", src.c_str(), nullptr};
    ok = ok && plat::run(argv, fd) == 0;
    ok = ok && fsync(fd) == 0;
    std::string taken;
    for (int n = 0; ok && taken.empty() && n < MAX_SAME_NAME_ARCHIVES; ++n) {
        const std::string gz = dir + "/" + compressed_log_name(name, n);
        if (link(part.c_str(), gz.c_str()) == 0)
            taken = gz;
        else if (errno != EEXIST)
            ok = false;
        // gzip makes the same bytes of the same log: an archive that holds
        // them is this log's copy from before a power cut that came ahead of
        // the log's removal.
        else if (same_content(part, gz))
            taken = gz;
    }
    unlink(part.c_str());
    close(fd);
    // The log itself is removed only after this: a name not known to be on
    // flash is no copy yet, and the log stays to be compressed again.
    if (!taken.empty() && !plat::sync_dir(dir.c_str())) {
        report_flash_failure(dir, "fsync", errno);
        return "";
    }
    return taken;
}

// The archive name the copy will most likely take, for the command line
// printed before it is made.
std::string free_archive_name(const std::string& dir, const std::string& name) {
    for (int n = 0; n < MAX_SAME_NAME_ARCHIVES; ++n) {
        const std::string gz = dir + "/" + compressed_log_name(name, n);
        struct stat st {};
        if (lstat(gz.c_str(), &st) != 0) return gz;
    }
    return dir + "/" + compressed_log_name(name, 0);
}

void compress_one(const std::string& dir, const std::string& name) {
    const std::string src = dir + "/" + name;
    printf("Command:  gzip -c %s > %s\n", src.c_str(), free_archive_name(dir, name).c_str());
    // A log whose copy failed stays, to be compressed at the next rollover.
    if (gzip_into(dir, src, name).empty()) return;
    printf("Command:  rm %s\n", src.c_str());
    unlink(src.c_str());
}

// A compression interrupted by a power cut or a kill leaves its private copy
// behind; once no process holds its lock nothing will ever finish or remove
// it. The pid in its name proves nothing after a reboot.
bool stale_part(int dir_fd, const char* name) {
    const char* p = strstr(name, ".part");
    if (p == nullptr || p[5] == '\0' || strspn(p + 5, "0123456789") != strlen(p + 5)) return false;
    const int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    const bool stale = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (stale) unlinkat(dir_fd, name, 0);
    close(fd);
    return stale;
}

}  // namespace

std::string compressed_log_name(std::string_view log_name, int n) {
    std::string name(log_name.substr(0, log_name.find('.')));
    if (n > 0) name += "." + std::to_string(n);
    return name + ".gz";
}

FILE* open_current_log() {
    const std::string path = home + "SYS_LOGS/" + log_month_name(plat::now());
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "a");
    if (f == nullptr) close(fd);
    return f;
}

std::string log_month_name(time_t t) {
    tm local{};
    localtime_r(&t, &local);
    // Wide enough for the last year a 64-bit clock can give.
    const long long year = local.tm_year + 1900LL;
    // A clock before 2000 is one that could not be set; its files are named as
    // of 2000, so they still read as logs and sort as the oldest.
    const int yy = year < 2000 ? 0 : static_cast<int>((year - 2000) % 100);
    char name[48];
    snprintf(name, sizeof name, "cs%02d%02d.log", yy, local.tm_mon + 1);
    return name;
}

void compress_old_logs(const char* dir, const char* current_name) {
    DIR* d = opendir(dir);
    if (d == nullptr) {
        fprintf(stderr, "Can't read %s\n", dir);
        return;
    }
    // Listed first, compressed after: the directory changes under the work.
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (e->d_ino == 0 || strcmp(n, ".") == 0 || strcmp(n, "..") == 0) continue;
        if (stale_part(dirfd(d), n)) continue;
        if (strstr(n, ".log") == nullptr) continue;
        // Only the logs themselves: a link named like one would have gzip
        // copy whatever it points at into an archive.
        struct stat st {};
        if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (strncmp(current_name, n, strlen(n)) == 0) continue;
        names.emplace_back(n);
    }
    closedir(d);
    for (const std::string& n : names) compress_one(dir, n);
}

int backing_up_old_log(const char* dir, const char* current_name, pid_t& compressing) {
    printf("backing_up_old_log\n");
    // The child must not write out again what the parent still buffers.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        perror("--PARENT-- fork()");
        EXIT(1);
    }
    if (pid == 0) {
        compress_old_logs(dir, current_name);
        fflush(stdout);
        _exit(0);
    }
    compressing = pid;
    return 0;
}

FILE* CreatLogFile_YM(bool clock_trusted, pid_t& compressing) {
    const std::string name = log_month_name(plat::now());
    const std::string path = home + "SYS_LOGS/" + name;
    const int created = create_file(path);
    if (created < 0) return nullptr;
    if (created > 0) close_failed(path);
    FILE* f = plat::fopen_regular(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    // An empty current file means a new month: the older files can go, unless
    // the clock is not trusted and the "new month" may be a wrong date.
    if (clock_trusted && getc(f) == EOF) backing_up_old_log((home + "SYS_LOGS").c_str(), name.c_str(), compressing);
    if (fclose(f) != 0) close_failed(path);
    return open_for_append(path);
}

FILE* CompressCurrentLogFile(const std::string& home_dir, pid_t& compressing) {
    printf("CompressCurrentLogFile\n");
    const time_t t = plat::now();
    const std::string name = log_month_name(t);
    const std::string dir = home_dir + "SYS_LOGS/";
    const std::string path = dir + name;
    const int created = create_file(path);
    if (created != 0) {
        if (created > 0) printf("Can not close log file '%s'\n", path.c_str());
        return nullptr;
    }
    FILE* f = plat::fopen_regular(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    const bool empty = getc(f) == EOF;
    if (empty) backing_up_old_log(dir.c_str(), name.c_str(), compressing);
    if (fclose(f) != 0) {
        printf("Can not close log file '%s'\n", path.c_str());
        return nullptr;
    }
    if (empty) return open_for_append(path);

    tm local{};
    localtime_r(&t, &local);
    char stamp[48];
    snprintf(stamp, sizeof stamp, "%02d%02d%02d.log", local.tm_mday, local.tm_hour, local.tm_min);
    const std::string from = dir + "/" + name;
    const std::string to = dir + "/" + name.substr(0, 6) + stamp;
    if (LogFd != nullptr) fprintf(LogFd, "Command:  mv %s %s  %s\n", from.c_str(), to.c_str(), time_text(t));
    // Never over a log set aside before in the same minute: the current file
    // then grows one minute more and is set aside under the next minute's name.
    if (link(from.c_str(), to.c_str()) != 0) return open_for_append(path);
    unlink(from.c_str());
    backing_up_old_log(dir.c_str(), name.c_str(), compressing);
    return open_for_append(path);
}
