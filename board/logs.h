// The event log files in SYS_LOGS.
#pragma once

#include <cstdio>

// The open log stream for the current month, or nullptr.
FILE* CreatLogFile_YM();
