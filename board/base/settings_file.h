// Per-unit settings files SETTINGS/settings<N>: one "index-value" line per
// DataRegs word, kept across restarts.
#pragma once

#include <cstdint>
#include <cstdio>

// Reads count registers from first upward, in file order, into values; entries
// whose line is not found stay 0. Creates the file with the defaults when it is
// missing or empty. Any file error ends the program through EXIT(1).
void SettingsReadFromFile(uint16_t first, uint16_t* values, uint16_t count, uint16_t unit);
// Replaces count registers from first upward. The new file is complete and on
// flash before it takes the old one's name, so a power cut leaves one or the other.
// False when it could not take the name (said once): the old version stays.
bool SettingsWriteInFile(uint16_t first, const uint16_t* values, uint16_t count, uint16_t unit);

// The two passes over settings text, apart from the files, for tests and fuzzing.
void settings_scan(FILE* in, uint16_t first, uint16_t* values, uint16_t count);
void settings_copy_replacing(FILE* in, FILE* out, uint16_t first, const uint16_t* values, uint16_t count);
