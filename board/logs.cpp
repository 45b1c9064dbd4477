#include "logs.h"

#include <string>

#include "main.h"
#include "platform.h"

FILE* CreatLogFile_YM() {
    const time_t t = plat::now();
    tm local{};
    localtime_r(&t, &local);
    char name[32];
    snprintf(name, sizeof name, "cs%02d%02d.log", (local.tm_year + 1900 - 2000) % 100, local.tm_mon + 1);
    return fopen((home + "SYS_LOGS/" + name).c_str(), "a+");
}
