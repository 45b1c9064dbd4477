/*
 * Hands a directory's entry names to a callback until it returns false; the list filler does so
 * once its fixed slots are full.
 */
#include "monitor/dir_names.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace mon {

bool store_name(FileName& dst, const char* src) {
    dst.fill('\0');
    // Looks at 40 characters at most: 39 fit with their zero, 40 are refused and dst is left
    // empty.
    const size_t len = strnlen(src, NAME_SIZE);
    if (len >= NAME_SIZE) return false;
    memcpy(dst.data(), src, len);
    return true;
}

bool for_each_name(const std::string& dir, const std::function<bool(const char*)>& fn) {
    const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) {
        printf("Can't read %s\n", dir.c_str());
        return false;
    }
    while (const dirent* e = readdir(d.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (!fn(e->d_name)) break;
    }
    return true;
}

int list_names(const std::string& dir, std::span<FileName> out, const std::function<bool(const char*)>& keep) {
    for (FileName& n : out) n.fill('\0');
    size_t count = 0;
    // The callback compares count with the size only after writing a slot, so an empty span must
    // not reach it.
    if (out.empty()) return 0;
    for_each_name(dir, [&](const char* name) {
        // A refused name does not advance count, so the next one reuses its slot.
        if (keep(name) && store_name(out[count], name)) ++count;
        return count < out.size();
    });
    return static_cast<int>(count);
}

}  // namespace mon
