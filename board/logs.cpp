#include "logs.h"

#include "main.h"
#include "platform.h"

pid_t log_file_process_pid = 0;

namespace {

std::string current_path() {
    const time_t t = plat::now();
    tm local{};
    localtime_r(&t, &local);
    char name[32];
    snprintf(name, sizeof name, "cs%02d%02d.log", (local.tm_year + 1900 - 2000) % 100, local.tm_mon + 1);
    return home + "SYS_LOGS/" + name;
}

}  // namespace

// Rotation and compression come with the log-file work; until then the
// current month's file is simply opened for appending.
FILE* CreatLogFile_YM() { return fopen(current_path().c_str(), "a+"); }
FILE* CompressCurrentLogFile(const std::string&) { return fopen(current_path().c_str(), "a+"); }
int backing_up_old_log(const char*, const char*) { return 0; }
