/*
 * Holds the process-wide state and the reporting built on it. Messages go to standard output and,
 * while LogFd is open, to the log with the time; the overload with a priority adds the system log.
 * Flash failures are remembered by path in this process's memory, so a lasting fault is said once
 * until a success clears it. rename_into_place feeds that memory for both the file and its
 * directory.
 */
#include "base/process_env.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/platform.h"

std::string home;
uint32_t work_mode = 0;
FILE* LogFd = nullptr;
pid_t board_process_pid = 0;

namespace {

// One buffer serves the whole process, so each time_text call overwrites the text an earlier call
// returned.
char g_time_text[32];

}  // namespace

void report_line(const std::string& text) {
    printf("%s\n", text.c_str());
    fflush(stdout);
    if (LogFd == nullptr) return;
    // The format has no newline because time_text already ends with one.
    fprintf(LogFd, "%s %s", text.c_str(), time_text(plat::now()));
    fflush(LogFd);
}

void report_line(const std::string& text, int priority) {
    report_line(text);
    plat::syslog_line(priority, text.c_str());
}

namespace {
// The files whose failure has been said and that have not recovered since.
// A handful at most: the archive, the fast archive, a settings file, a log.
std::vector<std::string> g_failing;
}  // namespace

void report_flash_failure(const std::string& path, const char* call, int err) {
    if (std::find(g_failing.begin(), g_failing.end(), path) != g_failing.end()) return;
    g_failing.push_back(path);
    char why[128];
    // This strerror_r returns the text and may leave the buffer untouched, so only the returned
    // pointer is used.
    const char* text = strerror_r(err, why, sizeof why);
    report_line(std::string(call) + " of " + path + " failed: " + text, LOG_ERR);
}

void report_flash_ok(const std::string& path) {
    const auto it = std::find(g_failing.begin(), g_failing.end(), path);
    if (it != g_failing.end()) g_failing.erase(it);
}

bool rename_into_place(const std::string& temp, const std::string& path, const std::string& dir) {
    if (rename(temp.c_str(), path.c_str()) != 0) {
        report_flash_failure(path, "rename", errno);
        return false;
    }
    // The new file already carries the name here, so false does not mean that the old version is
    // still in place.
    if (!plat::sync_dir(dir.c_str())) {
        report_flash_failure(dir, "fsync", errno);
        return false;
    }
    report_flash_ok(path);
    report_flash_ok(dir);
    return true;
}

const char* time_text(time_t t) {
    char* r = ctime_r(&t, g_time_text);
    // ctime_r gives null for a year it cannot represent; the substitute keeps the 24 characters
    // and newline.
    if (r == nullptr) snprintf(g_time_text, sizeof g_time_text, "??? ??? ?? ??:??:?? ????\n");
    return g_time_text;
}

void EXIT(int code) {
    const time_t t = plat::now();
    home.clear();
    plat::syslog_line(LOG_ERR, "Fatal error. Stop...");
    if (LogFd != nullptr) {
        fprintf(LogFd, "Fatal error. Stop... %s\n", time_text(t));
        fclose(LogFd);
        LogFd = nullptr;
    }
    fflush(stdout);
    exit(code);
}

// LogFd must be open before this is called.
void write_start_line(time_t t) {
    fprintf(LogFd, "%s%s\n", START_LINE_TEXT, time_text(t));
    fflush(LogFd);
}

void start_head_print() {
    char line2[64];
    snprintf(line2, sizeof line2, "*              ZRN-01  soft ver.%s              *", SOFT_VERSION_TEXT);
    const char* const lines[] = {
        "*****************************************************",
        line2,
        "*                                                   *",
        "* ZRN-01 is running...                              *",
        "*****************************************************",
    };
    for (const char* l : lines) {
        printf("%s\n", l);
        if (LogFd != nullptr) fprintf(LogFd, "%s\n", l);
    }
    fflush(stdout);
    if (LogFd != nullptr) fflush(LogFd);
}
