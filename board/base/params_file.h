// The parameters file SETTINGS/PARAMS.cng: the operator's choice of clock source.
#pragma once

#include <cstdint>
#include <cstdio>

// Reads the parameters file once at start-up and sets time_type from it.
// 0 when a time_type entry was found, -1 when the file cannot be opened or has
// none. (-2, memory not obtained, cannot happen here: the buffers are fixed.)
// Results fixed by the board's design.
int GetZRN01ParamsConfFile(int32_t& time_type);

// The entry reader over any stream: true with time_type set from the first
// time_type entry, false when the stream ends without one.
bool params_read(FILE* in, int32_t& time_type);
