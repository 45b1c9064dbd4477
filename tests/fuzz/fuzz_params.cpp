// The parameters file reader over arbitrary bytes: never reads or writes out
// of bounds, and sets time_type to 0 or 1 exactly when it reports an entry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/params_file.h"
#include "base/process_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (in == nullptr) return 0;
    int32_t time_type = -5;
    const bool found = params_read(in, time_type);
    fclose(in);
    if (found && time_type != 0 && time_type != 1) abort();
    if (!found && time_type != -5) abort();
    return 0;
}
