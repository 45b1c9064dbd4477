// How the last export to a stick ended, as one line ("sdb ok", "sdb failed
// (the stick was pulled)") in /tmp/last_export: the archive process puts it
// in place before it tells the poller the export has ended, and the board
// process reads it once, when that end reaches it, for the unit's status.
// The channel's frames carry only the archive status word, not the stick.
#pragma once

#include <string>

inline constexpr const char* LAST_EXPORT_PATH = "/tmp/last_export";

// Written whole under another name and renamed into place, private to the
// board's user, so that a reader never meets half a line.
void keep_last_export(const std::string& line);
void forget_last_export();
// The line, or "" when there is none (the archive process ended before it
// could say).
std::string read_last_export();
