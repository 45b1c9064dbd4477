#include "archive_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "process_env.h"
#include "register_map.h"

std::string archive_path(const char* name) { return home + "ARCHIVES/" + name; }

uint64_t archive_file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void make_header_line(char* out) {
    snprintf(out, HEADER_LINE_LEN + 1, "A0-%04X-%04X-%04X-%04X-0000-0000-%04X-%04X-%04X-%04X-0000-0000-0000-0002:",
             DataRegs[DW_IDENTITY_1], DataRegs[DW_IDENTITY_2], DataRegs[DW_WELL_PAD], DataRegs[DW_WELL],
             DataRegs[DW_IDENTITY_3], DataRegs[DW_IDENTITY_4], DataRegs[DW_IDENTITY_5], DataRegs[DW_IDENTITY_6]);
}

void archive_delete() {
    for (const char* name : {"zrn_arch", "old_zrn_arch", "fast_arch"}) {
        const std::string file = archive_path(name);
        printf("Command:  rm %s\n", file.c_str());
        // A missing file is no error, exactly as with the shell's rm.
        unlink(file.c_str());
    }
    fflush(stdout);
}
