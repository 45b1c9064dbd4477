#include "jobs/poller/archive_writer.h"

#include <cerrno>
#include <sys/msg.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/archive_files.h"
#include "base/clock_setting.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "base/su_types.h"
#include "common/platform.h"
#include "jobs/poller/device_requests.h"
#include "jobs/poller/poller_process.h"

namespace {

// Offsets in the settings block: the identification block in binary, the
// header line, then the settings as text and ".:".
constexpr int BLOK_HEADER_AT = 2 * ID_BLOCK_WORDS;
constexpr int BLOK_TEXT_AT = BLOK_HEADER_AT + HEADER_LINE_LEN;
constexpr int BLOK_TAIL_LEN = 2;
constexpr int MSG_SETTINGS_REGS = MSG_TEXT_SIZE / 4;

// The text buffer for one run's records: room for the most records a run
// takes and the closing ".:".

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2); }

bool read_settings(Poller& poller, int n, std::vector<uint8_t>& raw) {
    int read = 0;
    while (read < n) {
        const auto want = static_cast<uint16_t>(std::min(n - read, SETTINGS_REGS_PER_REQUEST));
        const int got = send_request_settings_regs(poller, static_cast<uint16_t>(read), want, raw.data() + 2 * read);
        if (got <= 0) return false;
        read += got;
        DataRegs[DW_PROTOCOL] = modbus_protokol_detect(raw.data(), read, DataRegs[DW_SU_TYPE], DataRegs[DW_PROTOCOL]);
    }
    return true;
}

void build_settings_blok(Poller& poller, int n, const uint8_t* raw) {
    poller.Settings_blok_size = 4 * n + BLOK_TEXT_AT + BLOK_TAIL_LEN;
    poller.Settings_blok.assign(static_cast<size_t>(poller.Settings_blok_size), 0);
    for (int k = 0; k < ID_BLOCK_WORDS; ++k) {
        const uint16_t w = DataRegs[DW_ID_BLOCK + k];
        poller.Settings_blok[static_cast<size_t>(2 * k)] = static_cast<uint8_t>(w >> 8);
        poller.Settings_blok[static_cast<size_t>(2 * k + 1)] = static_cast<uint8_t>(w & 0xFF);
    }
    std::array<char, HEADER_LINE_LEN + 1> header{};
    make_header_line(header.data());
    std::copy_n(header.begin(), HEADER_LINE_LEN, poller.Settings_blok.begin() + BLOK_HEADER_AT);
    usbTRANSFORM(raw, reinterpret_cast<char*>(poller.Settings_blok.data() + BLOK_TEXT_AT), n);
}

// The settings text goes to the board process, which serves it as archive
// block 1; a full queue holds the poller until the board process has taken
// the previous message.
void send_board_message(Poller& poller, int n) {
    if (mq_id < 0) return;
    BoardMsg msg{};
    msg.mtype = 1;
    const int regs = std::min(n, MSG_SETTINGS_REGS);
    std::copy_n(poller.Settings_blok.begin() + BLOK_TEXT_AT, 4 * regs, msg.mtext);
    while (msgsnd(mq_id, &msg, sizeof msg.mtext, 0) != 0 && errno == EINTR) {
    }
}

void print_regs(const char* name, const uint8_t* regs, int n) {
    for (int k = 0; k < n; ++k) printf("%s[%d] = %x\n", name, k, be16(regs + 2 * k));
}

// Where the record m places before the next one starts: the SU keeps its
// records in a ring of c records of r registers.
uint32_t record_address(uint32_t next, int r, uint32_t c, int m) {
    int64_t start = static_cast<int64_t>(next) - static_cast<int64_t>(r) * m;
    if (start < 0) start += static_cast<int64_t>(c) * r;
    return static_cast<uint32_t>(start);
}

// Why the SU's records of length r are not copied, said once while the SU
// keeps that length.
void tell_not_copied(Poller& poller, int r, const std::string& why) {
    if (poller.record_len_told == r) return;
    poller.record_len_told = static_cast<uint16_t>(r);
    report_line(why, LOG_WARNING);
}

// The SU found, named once in the journal by address, type and protocol; the
// protocol is known once its settings have been read (or tried). The search
// clears the flag when it finds an SU.
void announce_su(Poller& poller) {
    if (poller.su_announced) return;
    poller.su_announced = true;
    char text[80];
    snprintf(text, sizeof text, "SU %d found: type %d, protocol %d", DataRegs[DW_SU_ADDRESS], DataRegs[DW_SU_TYPE],
             DataRegs[DW_PROTOCOL]);
    plat::syslog_line(LOG_NOTICE, text);
}

// Why a fetch takes less than the SU offers, said once while the cause lasts.
void tell_once(Poller& poller, FetchDoubt doubt, const char* why) {
    const auto bit = static_cast<uint8_t>(doubt);
    if ((poller.fetch_doubts_told & bit) != 0) return;
    poller.fetch_doubts_told |= bit;
    report_line(why, LOG_WARNING);
}
void doubt_gone(Poller& poller, FetchDoubt doubt) {
    poller.fetch_doubts_told &= static_cast<uint8_t>(~static_cast<uint8_t>(doubt));
}

// The SU's new-record count taken at its word only as far as it can be true:
// no more records are new than the SU says it holds, nor than its ring of c
// holds. An SU that does not say what it holds is bounded by its ring alone;
// the slots themselves then show what is no record. Said once while the SU
// reports more.
uint32_t new_records_bound(Poller& poller, uint32_t reported, std::optional<uint32_t> held, uint32_t c) {
    const uint32_t bound = std::min(held.value_or(c), c);
    if (reported <= bound) {
        doubt_gone(poller, FetchDoubt::CountAboveHeld);
        return reported;
    }
    char why[128];
    if (held && *held < c)
        snprintf(why, sizeof why, "SU reports %u new records but holds %u: at most %u are new", reported, bound, bound);
    else
        snprintf(why, sizeof why, "SU reports %u new records but its ring holds %u: at most %u are new", reported, c, bound);
    tell_once(poller, FetchDoubt::CountAboveHeld, why);
    return bound;
}

// A slot of the SU's ring that holds no record: all zero (never filled, or
// cleared), or a time stamp (registers 1 to 4, laid out as the SU's clock
// words) that names no time. A record too short to carry a whole stamp is
// judged by its zeros alone.
constexpr int STAMP_FIRST = 1, STAMP_REGS = 4;
FetchDoubt not_a_record(const uint8_t* slot, int r) {
    const uint8_t* end = slot + 2 * static_cast<size_t>(r);
    if (std::all_of(slot, end, [](uint8_t b) { return b == 0; })) return FetchDoubt::EmptySlot;
    if (r < STAMP_FIRST + STAMP_REGS) return FetchDoubt::None;
    const uint8_t* stamp = slot + 2 * STAMP_FIRST;
    if (!su_clock_valid(be16(stamp), be16(stamp + 2), be16(stamp + 4), be16(stamp + 6))) return FetchDoubt::NoTime;
    return FetchDoubt::None;
}

void tell_not_a_record(Poller& poller, FetchDoubt doubt, uint32_t address, const uint8_t* slot) {
    char why[160];
    if (doubt == FetchDoubt::EmptySlot) {
        snprintf(why, sizeof why,
                 "SU record at address %u is empty (all zero): it and the records after it are neither stored nor "
                 "acknowledged",
                 address);
    } else {
        const uint8_t* stamp = slot + 2 * STAMP_FIRST;
        snprintf(why, sizeof why,
                 "SU record at address %u has no valid time stamp (%04x %04x %04x %04x): it and the records after it "
                 "are neither stored nor acknowledged",
                 address, be16(stamp), be16(stamp + 2), be16(stamp + 4), be16(stamp + 6));
    }
    tell_once(poller, doubt, why);
}

void rotate_when_full() {
    const uint64_t size = archive_file_size(archive_path("zrn_arch"));
    if (diagnostics()) printf("zrn_arch SIZE = %d\n", static_cast<int>(size));
    if (size > ROTATION_SIZE - 1) archive_rotate();
}

void fetch_measurements(Poller& poller, uint16_t su_type) {
    const int r = DataRegs[DW_RECORD_LEN];
    const uint32_t c = DataRegs[DW_ARCHIVE_CAPACITY];
    // An SU with records of length 0 keeps none. Longer records than the
    // archive takes stay with the SU, unacknowledged, and it is said once.
    if (poller.record_len_told != r) poller.record_len_told = 0;
    if (r > MAX_RECORD_LEN) {
        tell_not_copied(poller, r, archive_unfit_text(0, r));
        return;
    }
    if (r < 1) return;
    archive_size_rule(4 * static_cast<uint64_t>(r));

    const CounterAddresses counters = archive_counters(su_type);
    std::array<uint8_t, 4> size_regs{};
    const bool held_said = send_request_measurements(poller, counters.size, 2, size_regs.data()) == 2;
    std::array<uint8_t, 6> next_regs{};
    const bool next_said = send_request_measurements(poller, counters.next, 3, next_regs.data()) == 3;
    if (diagnostics()) {
        print_regs("measure_regs_num", size_regs.data(), 2);
        print_regs("last_record_addr", next_regs.data(), 3);
        printf("measure_regs_num = %d\n", static_cast<int>(be32(size_regs.data())));
    }
    const uint32_t next = be32(next_regs.data());
    const std::optional<uint32_t> held = held_said ? std::optional<uint32_t>(be32(size_regs.data())) : std::nullopt;
    const uint32_t k = next_said ? new_records_bound(poller, be16(next_regs.data() + 4), held, c) : 0;
    // The oldest of the new records first, as many as a run takes: the SU
    // forgets the oldest of its new records as many as it is told, so what it
    // still counts as new afterwards is exactly what this run did not read,
    // and the next run goes on where this one stopped.
    const int n = static_cast<int>(std::min<uint32_t>(k, MAX_RECORDS_PER_RUN));

    const size_t record_bytes = 2 * static_cast<size_t>(r);
    std::vector<uint8_t> raw(record_bytes * static_cast<size_t>(n), 0);
    int count = 0;
    for (; count < n; ++count) {
        uint8_t* slot = raw.data() + record_bytes * static_cast<size_t>(count);
        const uint32_t address = record_address(next, r, c, static_cast<int>(k) - count);
        // A reply that carries less than a whole record is no record: it is
        // neither stored nor acknowledged, and the SU keeps it.
        const int got = send_request_measurements(poller, address, static_cast<uint16_t>(r), slot);
        if (got != r) {
            if (got > 0) {
                char why[112];
                snprintf(why, sizeof why, "Records of %d registers arrive cut short (%d registers): none is copied", r, got);
                tell_not_copied(poller, r, why);
            }
            break;
        }
        // Nor is a slot that holds no record. The fetch ends there: the SU
        // counts an acknowledgement from its oldest new record on, so taking
        // the records after the slot would acknowledge the slot with them.
        if (const FetchDoubt doubt = not_a_record(slot, r); doubt != FetchDoubt::None) {
            tell_not_a_record(poller, doubt, address, slot);
            break;
        }
        slot[0] = slot[1] = 0;
        if (diagnostics()) {
            for (int w = 0; w < r; ++w) printf("%x ", be16(slot + 2 * w));
            printf("\n");
        }
    }
    if (count == n) {
        doubt_gone(poller, FetchDoubt::EmptySlot);
        doubt_gone(poller, FetchDoubt::NoTime);
    }
    // The records are on flash before the SU is told it may forget them: a
    // power cut in between makes the SU offer them again rather than lose
    // them, and records that could not be stored (flash full) are not
    // acknowledged at all, so the SU keeps them for a later run.
    const bool stored = store_records(poller, raw.data(), count, r) >= 0;
    write_message(poller, DataRegs[DW_SU_ADDRESS], static_cast<uint16_t>(DW_NEW_RECORDS - DW_ID_BLOCK),
                  static_cast<uint16_t>(stored ? count : 0));
    rotate_when_full();
}

void fetch_fast_archive(Poller& poller) {
    ArchiveFd tmp(fast_arch_begin());
    std::array<uint8_t, 4> length_regs{};
    send_request_fast_arch(poller, LONG_COUNTERS.size, 2, length_regs.data());
    std::array<uint8_t, 4> counter_regs{};
    send_request_fast_arch(poller, LONG_COUNTERS.next, 2, counter_regs.data());
    const uint32_t reported = be32(length_regs.data());
    const auto counter = static_cast<int32_t>(be32(counter_regs.data()));
    if (diagnostics()) {
        print_regs("fast_arch_regs_num", length_regs.data(), 2);
        printf("fast_arch_regs_num = %d\n", static_cast<int>(reported));
        print_regs("fast_arch_counter", counter_regs.data(), 2);
        printf("fast_arch_counter = %d\n", counter);
    }
    if (counter == poller.old_fast_arch_counter) return;
    const uint32_t length = std::min(reported, MAX_FAST_ARCH_REGS);
    poller.old_fast_arch_counter = counter;

    std::array<uint8_t, 2 * FAST_REGS_PER_REQUEST> raw{};
    std::array<char, 4 * FAST_REGS_PER_REQUEST> text{};
    uint32_t fetched = 0;
    while (fetched < length) {
        const auto want = static_cast<uint16_t>(std::min<uint32_t>(length - fetched, FAST_REGS_PER_REQUEST));
        const int got = tmp ? send_request_fast_arch(poller, fetched % 65536, want, raw.data()) : 0;
        // A fetch that breaks off leaves fast_arch as it was; the counter
        // forgotten makes the next run with new records fetch it whole.
        if (got <= 0 || !fast_arch_append(tmp.get(), {text.data(), static_cast<size_t>(usbTRANSFORM2(raw.data(), text.data(), got))})) {
            poller.old_fast_arch_counter = 0;
            return;
        }
        fetched += static_cast<uint32_t>(got);
    }
    // The SU may change its fast archive while it is read, a hundred
    // registers a request: a copy whose counter moved meanwhile is half of
    // one and half of the other, and never replaces the whole one on flash.
    // The counter forgotten, the next run with new records fetches it again.
    std::array<uint8_t, 4> after_regs{};
    const bool unchanged = send_request_fast_arch(poller, LONG_COUNTERS.next, 2, after_regs.data()) > 0 &&
                           static_cast<int32_t>(be32(after_regs.data())) == counter;
    if (!tmp || !unchanged) {
        poller.old_fast_arch_counter = 0;
        return;
    }
    // A copy that did not reach flash under its name is fetched again.
    if (!fast_arch_commit(tmp)) {
        poller.old_fast_arch_counter = 0;
        return;
    }
    if (diagnostics()) printf("FAST ARCH BLOCK RECEIVED!!!!! all_reg_number = %d\n", static_cast<int>(fetched));
}

}  // namespace

uint16_t modbus_protokol_detect(const uint8_t* settings, int regs_read, uint16_t su_type, uint16_t previous) {
    const int index = protocol_register(su_type);
    if (regs_read <= index) return previous;
    return static_cast<uint16_t>(settings[2 * index] * 256 + settings[2 * index + 1]);
}

int usbTRANSFORM2(const uint8_t* regs, char* text, int n) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (int k = 0; k < 2 * n; ++k) {
        text[2 * k] = HEX[regs[k] >> 4];
        text[2 * k + 1] = HEX[regs[k] & 0x0F];
    }
    return 4 * n;
}

int usbTRANSFORM(const uint8_t* regs, char* text, int n) {
    const int len = usbTRANSFORM2(regs, text, n);
    text[len] = '.';
    text[len + 1] = ':';
    return len + 2;
}

// Records already held are not stored again. The SU offers again every
// record it was not told was taken: after a power cut (or a lost reply)
// between the append reaching flash and the acknowledgement, the records the
// archive ends with come back first, followed by any newer ones. They are
// recognised by their content, time stamp included: the run of offered
// records, from the first, that equals the archive's last records.
//
// Not by time stamps alone ("skip everything at or before the newest held
// stamp"): an SU whose clock is set back makes genuinely new records with
// earlier stamps, and such a rule would acknowledge them and lose them for
// good. Here a new record is skipped only when it is identical, stamp and
// every value, to one the archive ends with and comes in the same order as
// those: a record that could not be told apart from the held one in any
// reading or export. A clock set back therefore costs nothing: its records
// differ from the held ones and are appended after them, in the order the SU
// made them (a search by time over such an archive finds what it finds in
// any archive with a clock jump).
int64_t store_records(Poller& poller, const uint8_t* records, int count, int r) {
    poller.Measurements_blok.assign(400 * static_cast<size_t>(r) + 200, 0);
    const int len = usbTRANSFORM(records, poller.Measurements_blok.data(), count * r) - 2;
    const uint64_t record_bytes = 4 * static_cast<uint64_t>(r);
    const std::span<const char> offered{poller.Measurements_blok.data(), static_cast<size_t>(len)};
    const int64_t read = archive_already_held(offered, record_bytes);
    if (read < 0) return -1;
    const auto held = static_cast<size_t>(read);
    if (held > 0) printf("Records already held: %d of %d offered\n", static_cast<int>(held), count);
    // Nothing new among records offered: no file is touched.
    if (held > 0 && held == static_cast<size_t>(count)) return static_cast<int64_t>(archive_file_size(archive_path("zrn_arch")));
    return archive_append(offered.subspan(held * record_bytes), record_bytes);
}

void ArchiveServer(Poller& poller) {
    const int n = std::min<int>(DataRegs[DW_SETTINGS_LEN], MAX_SETTINGS_REGS);
    const uint16_t su_type = DataRegs[DW_SU_TYPE];
    std::vector<uint8_t> raw(2 * static_cast<size_t>(n), 0);
    const bool settings_read = read_settings(poller, n, raw);
    announce_su(poller);
    if (!settings_read) {
        poller.archive_ready = 0;
        return;
    }
    build_settings_blok(poller, n, raw.data());
    send_board_message(poller, n);
    poller.archive_ready = 1;
    fflush(stdout);
    // An SU without new records is not fetched from for hours at times; an
    // archive it found on flash without a note is not left unserved for so long.
    const int r = DataRegs[DW_RECORD_LEN];
    if (r >= 1 && r <= MAX_RECORD_LEN) archive_take_on(4 * static_cast<uint64_t>(r));
    if (DataRegs[DW_NEW_RECORDS] == 0) return;

    fetch_measurements(poller, su_type);
    if (has_fast_archive(su_type)) fetch_fast_archive(poller);
    fflush(stdout);
}
