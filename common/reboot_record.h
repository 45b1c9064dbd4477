// How many times the board restarted itself lately, kept under the home
// directory across reboots, so that a fault that comes back at every start
// cannot keep the board rebooting: at most REBOOTS_PER_WINDOW reboots in any
// WINDOW_S seconds, counted together for the board and its supervisor.
//
// The record's clock. The wall clock cannot be trusted: the board sets it from
// the SU and SCADA, and a date set forward would make every entry look old.
// So each entry keeps the boot it was made in (the kernel's boot id) and the
// seconds since that boot (CLOCK_BOOTTIME, which nobody sets). An entry of
// this boot is exactly as old as the two readings say; an entry of an earlier
// boot is at least as old as this boot's uptime, and that lower bound is what
// it is taken for. Every age is thus never more than the truth, so the count
// is never short: an earlier boot's reboots count until this boot has run for
// a whole window, which is how long a board in a loop is held at most.
//
// A record that cannot be read whole (torn, truncated, garbage) counts as
// full, of entries from an earlier boot: read as empty it would let a fault
// that also spoils the record reboot for ever; read as full it costs at most
// one window of uptime, after which the reboot goes ahead and the record is
// written afresh. A reboot that cannot be written down is held the same way.
#pragma once

#include <string>
#include <vector>

namespace rebootrec {

inline constexpr int REBOOTS_PER_WINDOW = 3;
inline constexpr long long WINDOW_S = 3600;

struct Entry {
    std::string boot;  // the kernel's boot id then; may be empty
    long long at = 0;  // seconds since that boot
};

// What the record says: its entries, or `readable` false when it is torn.
struct Record {
    bool readable = true;
    std::vector<Entry> entries;
};

// The record's file: <home>reboot_record.
std::string record_path(const std::string& home);

Record parse(const std::string& text);
std::string format(const std::vector<Entry>& entries);

// The boot second at which one more reboot may go ahead, given the record and
// this boot's id and uptime; `now` or earlier means at once.
long long allowed_at(const Record& record, const std::string& boot, long long now);

struct Decision {
    bool go = false;          // reboot now; the reboot is in the record
    long long until = 0;      // else: the boot second to ask again at
    bool recorded = true;     // false when the record could not be written
};

// Asks for one reboot: under a lock shared by every program of this home,
// reads the record, and when a reboot is allowed writes it down (a new file
// renamed over the old one, both synced). Uses plat::boot_id and
// plat::boot_seconds.
Decision request_reboot(const std::string& home);

}  // namespace rebootrec

namespace rebootrec {

// The one line a program says when it holds a reboot, `wait_s` before it may
// go ahead.
std::string held_line(long long wait_s);

// The LED while a reboot is held: three flashes of 0.4 s, then 2.4 s dark,
// over and over; a steady rhythm that neither data flashes (irregular, one
// per main-loop pass) nor a dark board look like. `ms` is any millisecond
// count that runs on steadily.
bool hold_led_on(long long ms);
// Milliseconds on the clock nobody sets, for that rhythm.
long long steady_ms();

}  // namespace rebootrec
