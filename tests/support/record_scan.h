// An archive's records read against the SU's (records.txt, indexed by
// text): how far its records run in order from the SU's first, and what is
// kept twice, foreign to the SU, or cut short at the end.
#pragma once

#include <string>
#include <unordered_map>

namespace zt {

struct ArchiveScan {
    long in_order = 0;  // SU records 0..in_order-1 come first, each once and in order
    int duplicates = 0, foreign = 0, gaps = 0;
    bool torn_tail = false;
    std::string first_foreign;    // the first record that is none of the SU's
    size_t first_foreign_at = 0;  // its place in the archive
};

inline ArchiveScan scan_records(const std::string& text, const std::unordered_map<std::string, long>& index,
                                size_t record_chars) {
    ArchiveScan s;
    const size_t whole = text.size() / record_chars * record_chars;
    s.torn_tail = whole != text.size();
    long next = 0;  // the SU record expected next; past a gap, in_order stays where the gap began
    for (size_t at = 0; at < whole; at += record_chars) {
        const std::string rec = text.substr(at, record_chars);
        const auto it = index.find(rec);
        if (it == index.end()) {
            if (s.foreign++ == 0) {
                s.first_foreign = rec;
                s.first_foreign_at = at / record_chars;
            }
        } else if (it->second < next) {
            ++s.duplicates;
        } else {
            if (it->second > next) ++s.gaps;
            next = it->second + 1;
            if (s.gaps == 0) s.in_order = next;
        }
    }
    return s;
}

}  // namespace zt
