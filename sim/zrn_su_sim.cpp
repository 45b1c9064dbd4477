// zrn_su_sim: plays an SU on the device line of a simulation root.
//
// It opens a pseudo-terminal, links the slave where the board expects its
// device line ($ZRN_ROOT/dev/ttyS2 unless --link says otherwise) and keeps a
// slave descriptor open, so the board can close and reopen the line as often
// as it likes. Requests are framed the way an RTU slave on this bus frames
// them: a request is complete when the CRC residue of the bytes received is 0;
// a pause in the middle throws the partial bytes away.
//
// Every request is appended to <dir>/requests.log ("<ms> <hex bytes> | <what
// was done>"), and commands written as lines into the FIFO <dir>/control
// change the behaviour while it runs (see usage()). <dir> is $ZRN_ROOT/su by
// default.
//
// Its archives (function 20) are a ring of measurement records and a fast
// archive (su_archive.h). So that a test can hold the board's copies against
// them, every record it ever made goes to <dir>/records.txt (one line each,
// oldest first, register 0 shown as the board stores it, 0000), the fast
// archive's text to <dir>/fast.txt, and identification word 2 (the archive
// status the board writes there) to <dir>/status, and the count of records it
// made with the count of them not yet taken to <dir>/ring ("<made> <new>").
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim_frame.h"
#include "sim_pty.h"
#include "su_archive.h"
#include "su_values.h"

namespace {

using Bytes = std::vector<uint8_t>;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

using zsim::crc16;
using zsim::hex;

void seal(Bytes& f) { f = zsim::with_crc(std::move(f)); }

void put16(Bytes& f, unsigned v) {
    f.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    f.push_back(static_cast<uint8_t>(v & 0xFF));
}

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Identification registers, by their number in the block.
enum IdReg {
    ID_SCADA_SPEED = 0,
    ID_ADDRESS = 1,
    ID_ARCHIVE_STATUS = 2,
    ID_NEW_RECORDS = 3,
    ID_ARCHIVE_CLEAR = 4,
    ID_YEAR = 5,
    ID_MONTH_DAY = 6,
    ID_HOUR = 7,
    ID_MIN_SEC = 8,
    ID_WELL_PAD = 11,
    ID_WELL = 12,
    ID_TYPE = 13,
    ID_SETTINGS_LEN = 18,
    ID_RECORD_LEN = 19,
    ID_CAPACITY = 20,
    ID_WORDS = 21,
};

struct Su {
    std::set<int> addresses{1};
    std::array<uint16_t, ID_WORDS> block{};
    bool address_fixed = false;  // register 1 as configured, not the address asked
    bool clock_fixed = false;    // registers 5-8 as configured, not a running clock
    long clock_offset = 0;
    int protocol = 0;
    std::map<int, uint16_t> settings_set;
    std::map<int, uint16_t> holding_set;
    std::string vendor = "SIM", product = "SU-SIM", revision = "1.0";

    // Behaviour that the control FIFO changes.
    int delay_ms = 0;
    int turnaround_ms = 3;
    int lenbyte = -1;  // byte 2 of identification replies, -1: the true count
    // One fault at a time, on every reply, until it has spoiled this many
    // polls (function 21); -1: until "answer".
    enum class Fault { None, Silent, Garbage, BadCrc, Split, Late } fault = Fault::None;
    int fault_ms = 0;
    int fault_polls = 0;
    // Faults of one function's replies, beside the one above: an exception
    // with this code in place of the reply, or the reply this many ms late;
    // `left` replies of that function spoiled, -1: until "answer".
    struct FnFault {
        int exception_code = 0;
        int late_ms = 0;
        int left = -1;
    };
    std::map<uint8_t, FnFault> fn_faults;
    bool quiet = false;
    int summary_s = 0;  // one summary line every so many seconds instead of a line per request

    // Archives. The ring is made when the SU starts, from identification
    // words 19 and 20 as they are then.
    std::optional<zsim::SuRing> ring;
    unsigned initial_records = 0;
    unsigned ring_start = 0;
    std::optional<uint32_t> initial_new;  // --reg 3=V: K as given, not the initial records
    int record_every_s = 0;
    // Seconds after which the SU takes a final export status (102, 104) the
    // board wrote into its word 2 back to 0; 0: it keeps it.
    int end_hold_s = 0;
    bool end_written = false;  // a final status has just been written
    std::optional<uint32_t> forced_next;  // "ringaddr L": L reported whatever the ring says
    zsim::SuFast fast{0, 1, 0};
};

bool fast_type(const Su& su) { return su.block[ID_TYPE] == 3 || su.block[ID_TYPE] == 4; }

const char* kind_of(uint8_t fn) {
    switch (fn) {
        case 0x15: return "identification";
        case 0x04: return "input";
        case 0x03: return "holding";
        case 0x14: return "file records";
        case 0x16: return "identification writes";
        case 0x2B: return "device id";
        case 0x06:
        case 0x10: return "register writes";
        default: return "other";
    }
}

// Unless written or configured, a register holds what su_values.h says, so a
// test can compute it without asking.
uint16_t holding_value(const Su& su, int r) {
    auto it = su.holding_set.find(r);
    return it != su.holding_set.end() ? it->second : zsim::su_holding(static_cast<unsigned>(r));
}

int protocol_register(const Su& su) {
    const int type = su.block[ID_TYPE];
    if (type == 1 || type == 2) return 211;
    if (type == 3 || type == 4) return 178;
    return 0;
}

uint16_t settings_value(const Su& su, int r) {
    auto it = su.settings_set.find(r);
    if (it != su.settings_set.end()) return it->second;
    if (r == protocol_register(su)) return static_cast<uint16_t>(su.protocol);
    return zsim::su_settings(static_cast<unsigned>(r));
}

void refresh_clock(Su& su) {
    if (su.clock_fixed) return;
    const time_t t = time(nullptr) + su.clock_offset;
    tm l{};
    localtime_r(&t, &l);
    su.block[ID_YEAR] = static_cast<uint16_t>(l.tm_year % 100);
    su.block[ID_MONTH_DAY] = static_cast<uint16_t>((l.tm_mon + 1) << 8 | l.tm_mday);
    su.block[ID_HOUR] = static_cast<uint16_t>(l.tm_hour);
    su.block[ID_MIN_SEC] = static_cast<uint16_t>(l.tm_min << 8 | l.tm_sec);
}

Bytes exception(uint8_t addr, uint8_t fn, uint8_t code) {
    Bytes r{addr, static_cast<uint8_t>(fn | 0x80), code};
    seal(r);
    return r;
}

unsigned be16(const Bytes& q, size_t i) { return static_cast<unsigned>(q[i] << 8 | q[i + 1]); }

void put32(std::vector<uint16_t>& regs, uint32_t v) {
    regs.push_back(static_cast<uint16_t>(v >> 16));
    regs.push_back(static_cast<uint16_t>(v & 0xFFFF));
}

// The registers a function-20 read asks for, or the exception code that
// refuses it. Files by type: 1, 2 and 3 (settings, measurements, fast
// archive) for types 3 and 4, else 0 and 1. The reserved record numbers
// 0xFFFFFD and 0xFFFFFB (0xFFFD and 0xFFFB for types 1 and 2) ask for the
// counters instead of records; the fast archive takes both widths, since a
// board may pass its start as 16 bits.
uint8_t file_read(const Su& su, uint8_t file, unsigned start, unsigned count, std::vector<uint16_t>& regs,
                  std::string& what) {
    const bool wide = fast_type(su);
    const uint8_t settings_file = wide ? 1 : 0, measurements_file = wide ? 2 : 1;
    const unsigned count_at = wide ? 0xFFFFFD : 0xFFFD, next_at = wide ? 0xFFFFFB : 0xFFFB;
    const std::string span = std::to_string(start) + "+" + std::to_string(count);
    if (file == settings_file) {
        what = "settings " + span;
        if (count < 1 || count > 250 || start + count > su.block[ID_SETTINGS_LEN]) return 2;
        for (unsigned k = 0; k < count; ++k) regs.push_back(settings_value(su, static_cast<int>(start + k)));
        return 0;
    }
    if (file == measurements_file && su.ring) {
        const zsim::SuRing& ring = *su.ring;
        if (start == count_at) {
            what = "measurements count " + std::to_string(ring.held());
            if (count != 2) return 3;
            put32(regs, ring.held());
            return 0;
        }
        if (start == next_at) {
            const uint32_t next = su.forced_next.value_or(ring.next_address());
            const uint32_t k = std::min<uint32_t>(ring.new_count(), 0xFFFF);
            what = "measurements next address " + std::to_string(next) + ", new " + std::to_string(k);
            if (count != 3) return 3;
            put32(regs, next);
            regs.push_back(static_cast<uint16_t>(k));
            return 0;
        }
        what = "measurements record " + span;
        using zsim::SuRing;
        switch (ring.read(start, count, regs)) {
            case SuRing::Read::Ok: return 0;
            case SuRing::Read::BadAddress: return 2;
            case SuRing::Read::BadCount: return 3;
        }
        return 2;
    }
    if (file == 3 && wide) {
        const zsim::SuFast& fast = su.fast;
        if (start == 0xFFFFFD || start == 0xFFFD) {
            what = "fast archive length " + std::to_string(fast.length);
            if (count != 2) return 3;
            put32(regs, fast.length);
            return 0;
        }
        if (start == 0xFFFFFB || start == 0xFFFB) {
            what = "fast archive counter " + std::to_string(fast.counter);
            if (count != 2) return 3;
            put32(regs, fast.counter);
            return 0;
        }
        what = "fast archive " + span;
        if (count < 1 || count > 100) return 3;
        if (start + count > fast.length) return 2;
        for (unsigned k = 0; k < count; ++k) regs.push_back(zsim::su_fast_word(fast.generation, start + k));
        return 0;
    }
    return 2;
}

// The reply to one complete request, with a short description; empty when
// the SU does not answer it.
Bytes answer(Su& su, const Bytes& q, std::string& what) {
    const uint8_t addr = q[0];
    const uint8_t fn = q[1];
    if (su.addresses.count(addr) == 0) {
        what = "not for me";
        return {};
    }
    Bytes r{addr, fn};
    switch (fn) {
        case 0x15: {
            if (q.size() != 8) break;
            what = "identification block";
            refresh_clock(su);
            if (su.ring) su.block[ID_NEW_RECORDS] = static_cast<uint16_t>(std::min<uint32_t>(su.ring->new_count(), 0xFFFF));
            if (!su.address_fixed) su.block[ID_ADDRESS] = addr;
            r.push_back(su.lenbyte >= 0 ? static_cast<uint8_t>(su.lenbyte) : 2 * ID_WORDS);
            for (uint16_t w : su.block) put16(r, w);
            seal(r);
            return r;
        }
        case 0x16: {
            if (q.size() != 8) break;
            const unsigned reg = be16(q, 2), value = be16(q, 4);
            what = "write identification register " + std::to_string(reg) + " = " + std::to_string(value);
            if (reg >= ID_WORDS) return exception(addr, fn, 2);
            su.block[reg] = static_cast<uint16_t>(value);
            if (reg == ID_ARCHIVE_STATUS) su.end_written = value > 101;
            if (reg == ID_NEW_RECORDS && su.ring) {
                su.ring->acknowledge(value);
                what += ", new records now " + std::to_string(su.ring->new_count());
            }
            if (reg == ID_ADDRESS) su.address_fixed = true;
            return Bytes(q.begin(), q.end());
        }
        case 0x03:
        case 0x04: {
            if (q.size() != 8) break;
            const unsigned first = be16(q, 2), count = be16(q, 4);
            what = std::string(fn == 3 ? "holding" : "input") + " registers " + std::to_string(first) + "+" +
                   std::to_string(count);
            if (count < 1 || count > 125) return exception(addr, fn, 3);
            if (first + count > 0x10000) return exception(addr, fn, 2);
            r.push_back(static_cast<uint8_t>(2 * count));
            for (unsigned k = 0; k < count; ++k)
                put16(r, fn == 3 ? holding_value(su, static_cast<int>(first + k)) : zsim::su_input(first + k));
            seal(r);
            return r;
        }
        case 0x06: {
            if (q.size() != 8) break;
            what = "write holding register " + std::to_string(be16(q, 2));
            su.holding_set[static_cast<int>(be16(q, 2))] = static_cast<uint16_t>(be16(q, 4));
            return Bytes(q.begin(), q.end());
        }
        case 0x10: {
            if (q.size() < 9) break;
            const unsigned first = be16(q, 2), count = be16(q, 4);
            if (q[6] != 2 * count || q.size() != 9 + 2 * count) return exception(addr, fn, 3);
            what = "write holding registers " + std::to_string(first) + "+" + std::to_string(count);
            for (unsigned k = 0; k < count; ++k)
                su.holding_set[static_cast<int>(first + k)] = static_cast<uint16_t>(be16(q, 7 + 2 * k));
            r.insert(r.end(), q.begin() + 2, q.begin() + 6);
            seal(r);
            return r;
        }
        case 0x14: {
            if (q.size() != 12 || q[2] != 7 || q[3] != 6) break;
            const uint8_t file = q[4];
            const unsigned start = static_cast<unsigned>(q[5] << 16 | q[6] << 8 | q[7]);
            const unsigned count = be16(q, 8);
            what = "file " + std::to_string(file) + " record " + std::to_string(start) + "+" + std::to_string(count);
            std::vector<uint16_t> regs;
            const uint8_t code = file_read(su, file, start, count, regs, what);
            if (code != 0) return exception(addr, fn, code);
            r.push_back(static_cast<uint8_t>(2 * regs.size() + 2));
            r.push_back(static_cast<uint8_t>(2 * regs.size() + 1));
            r.push_back(6);
            for (uint16_t w : regs) put16(r, w);
            seal(r);
            return r;
        }
        case 0x2B: {
            if (q.size() != 7 || q[2] != 0x0E) break;
            what = "device identification";
            r.insert(r.end(), {0x0E, 0x01, 0x01, 0x00, 0x00, 0x03});
            const std::string* objects[] = {&su.vendor, &su.product, &su.revision};
            for (uint8_t id = 0; id < 3; ++id) {
                r.push_back(id);
                r.push_back(static_cast<uint8_t>(objects[id]->size()));
                r.insert(r.end(), objects[id]->begin(), objects[id]->end());
            }
            seal(r);
            return r;
        }
        default: break;
    }
    if (what.empty()) what = "function " + std::to_string(fn);
    return exception(addr, fn, 1);
}

std::vector<int> parse_list(const std::string& s) {
    std::vector<int> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(static_cast<int>(strtol(item.c_str(), nullptr, 0)));
    return out;
}

int open_line(const std::string& path);

class Sim {
public:
    Sim(Su su, std::string dir) : su_(std::move(su)), dir_(std::move(dir)) {}

    int run(const std::string& link, const std::string& tty);
    // Applies one command line; false when it is not understood.
    bool command(const std::string& line);
    bool unknown(const std::string& line);

private:
    void log(const std::string& line) {
        if (log_ == nullptr) return;
        fprintf(log_, "%s\n", line.c_str());
        fflush(log_);
    }
    void serve(const Bytes& request);
    void schedule(const Bytes& reply, double at_ms, int split_ms);
    void send_due();
    void say(const char* fmt, const std::string& a, const std::string& b);
    void tally(const Bytes& request, bool for_me, bool answered);
    void print_summary();
    void start_archives();
    void make_records(unsigned n);
    void replace_ring(unsigned record_len);
    void write_fast_text();
    void publish_status();

    Su su_;
    std::string dir_;
    int master_ = -1;
    bool own_line_ = false;  // master_ is a terminal given by --tty or 'tty', not a pty of its own
    FILE* log_ = nullptr;
    double start_ms_ = now_ms();
    std::mt19937 rng_{12345};
    struct Tally {
        int asked = 0, answered = 0;
    };
    std::map<std::string, Tally> tally_;
    std::set<int> ignored_;
    double last_summary_ = now_ms();
    std::vector<std::pair<double, Bytes>> outbox_;  // (due time, bytes), earliest first
    FILE* records_ = nullptr;
    double next_record_ms_ = 0;
    double end_clear_ms_ = 0;  // when word 2's final status goes back to 0; 0: not due
    int status_shown_ = -1;  // identification word 2 as last written to <dir>/status
    std::string ring_shown_;  // <dir>/ring as last written
};

// Whole files that a reader must never see half-written.
void replace_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".new";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    rename(tmp.c_str(), path.c_str());
}

void Sim::start_archives() {
    su_.ring.emplace(su_.block[ID_RECORD_LEN], su_.block[ID_CAPACITY], su_.ring_start);
    records_ = fopen((dir_ + "/records.txt").c_str(), "w");
    // The records made before the SU started, one a minute up to now.
    const time_t now = time(nullptr) + su_.clock_offset;
    for (unsigned i = 0; i < su_.initial_records; ++i) {
        const auto& rec = su_.ring->add(now - static_cast<time_t>(su_.initial_records - i) * 60);
        if (records_ != nullptr) fprintf(records_, "%s\n", zsim::SuRing::archive_text(rec).c_str());
    }
    if (records_ != nullptr) fflush(records_);
    if (su_.initial_new) su_.ring->set_new_count(*su_.initial_new);
    write_fast_text();
    next_record_ms_ = now_ms() + su_.record_every_s * 1000.0;
}

void Sim::make_records(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        const auto& rec = su_.ring->add(time(nullptr) + su_.clock_offset);
        if (records_ != nullptr) fprintf(records_, "%s\n", zsim::SuRing::archive_text(rec).c_str());
    }
    if (records_ != nullptr) fflush(records_);
    log("# new records: " + std::to_string(n) + ", made " + std::to_string(su_.ring->created()) + ", new " +
        std::to_string(su_.ring->new_count()) + ", next address " + std::to_string(su_.ring->next_address()));
    say("%s new record(s), %s not yet taken by the board", std::to_string(n), std::to_string(su_.ring->new_count()));
    publish_status();
}

// The SU swapped for one whose records are of another length: its ring starts
// empty, and so does the account of the records it made.
void Sim::replace_ring(unsigned record_len) {
    su_.block[ID_RECORD_LEN] = static_cast<uint16_t>(record_len);
    su_.ring.emplace(record_len, su_.block[ID_CAPACITY], 0);
    if (records_ != nullptr) fclose(records_);
    records_ = fopen((dir_ + "/records.txt").c_str(), "w");
    log("# replaced by an SU with records of " + std::to_string(record_len) + " registers");
    say("replaced by an SU with records of %s registers%s", std::to_string(record_len), "");
}

void Sim::write_fast_text() { replace_file(dir_ + "/fast.txt", zsim::su_text(su_.fast.registers())); }

void Sim::publish_status() {
    // The records made and those of them not yet taken, for a test that must
    // know what the SU was told was taken at any moment (a power cut's).
    if (su_.ring) {
        const std::string ring = std::to_string(su_.ring->created()) + " " + std::to_string(su_.ring->new_count()) + "\n";
        if (ring != ring_shown_) {
            ring_shown_ = ring;
            replace_file(dir_ + "/ring", ring);
        }
    }
    const int v = su_.block[ID_ARCHIVE_STATUS];
    if (v == status_shown_) return;
    status_shown_ = v;
    replace_file(dir_ + "/status", std::to_string(v) + "\n");
}

void Sim::tally(const Bytes& request, bool for_me, bool answered) {
    if (!for_me) {
        ignored_.insert(request[0]);
        return;
    }
    Tally& t = tally_[kind_of(request[1])];
    ++t.asked;
    t.answered += answered;
}

void Sim::print_summary() {
    last_summary_ = now_ms();
    std::string text;
    for (const auto& [kind, t] : tally_) {
        if (!text.empty()) text += ", ";
        text.append(kind).append(" ").append(std::to_string(t.answered)).append("/").append(std::to_string(t.asked));
    }
    if (text.empty()) text = "no request for me";
    if (!ignored_.empty()) {
        text += "; probes for other addresses:";
        for (int a : ignored_) text.append(" ").append(std::to_string(a));
    }
    say("last %s s: %s (answered/asked)", std::to_string(su_.summary_s), text);
    tally_.clear();
    ignored_.clear();
}

void Sim::say(const char* fmt, const std::string& a, const std::string& b) {
    if (su_.quiet) return;
    const time_t t = time(nullptr);
    tm l{};
    localtime_r(&t, &l);
    printf("[SU %02d:%02d:%02d] ", l.tm_hour, l.tm_min, l.tm_sec);
    printf(fmt, a.c_str(), b.c_str());
    printf("\n");
    fflush(stdout);
}

bool Sim::unknown(const std::string& line) {
    log("# unknown " + line);
    return false;
}

bool Sim::command(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    long a = 0, b = 0;
    std::string rest;
    // A fault with an optional poll count: "garbage", "garbage 10", "split 300 10".
    auto fault = [&](Su::Fault f, bool with_ms) {
        if (with_ms && !(in >> a)) return false;
        su_.fault = f;
        su_.fault_ms = with_ms ? static_cast<int>(a) : 0;
        su_.fault_polls = (in >> b) ? static_cast<int>(b) : -1;
        return true;
    };
    // One function's replies: "exception FN CODE [N]", "slow FN MS [N]".
    auto fn_fault = [&](bool is_exception) {
        long fn = 0, v = 0;
        if (!(in >> fn >> v) || fn < 1 || fn > 0x7F || v < 1 || (is_exception && v > 255)) return false;
        Su::FnFault f;
        (is_exception ? f.exception_code : f.late_ms) = static_cast<int>(v);
        f.left = (in >> b) ? static_cast<int>(b) : -1;
        su_.fn_faults[static_cast<uint8_t>(fn)] = f;
        return true;
    };
    if (word == "answer") {
        su_.fault = Su::Fault::None;
        su_.fn_faults.clear();
    } else if (word == "exception" && fn_fault(true)) {
    } else if (word == "slow" && fn_fault(false)) {
    } else if (word == "silent" && fault(Su::Fault::Silent, false)) {
    } else if (word == "garbage" && fault(Su::Fault::Garbage, false)) {
    } else if (word == "badcrc" && fault(Su::Fault::BadCrc, false)) {
    } else if (word == "split" && fault(Su::Fault::Split, true)) {
    } else if (word == "late" && fault(Su::Fault::Late, true)) {
    } else if (word == "delay" && (in >> a)) {
        su_.delay_ms = static_cast<int>(a);
    } else if (word == "lenbyte" && (in >> a)) {
        su_.lenbyte = static_cast<int>(a);
    } else if (word == "set" && (in >> a >> b) && a >= 0 && a < ID_WORDS) {
        su_.block[static_cast<size_t>(a)] = static_cast<uint16_t>(b);
        if (a == ID_NEW_RECORDS) su_.ring->set_new_count(static_cast<uint32_t>(b));
        if (a == ID_ADDRESS) su_.address_fixed = true;
        if (a >= ID_YEAR && a <= ID_MIN_SEC) su_.clock_fixed = true;
    } else if (word == "settings" && (in >> a >> b)) {
        su_.settings_set[static_cast<int>(a)] = static_cast<uint16_t>(b);
    } else if (word == "protocol" && (in >> a)) {
        su_.protocol = static_cast<int>(a);
    } else if (word == "clock" && (in >> a)) {
        su_.clock_offset = a;
        su_.clock_fixed = false;
    } else if (word == "record") {
        if (!(in >> a)) a = 1;
        if (a < 1) return unknown(line);
        make_records(static_cast<unsigned>(a));
    } else if (word == "fastbump") {
        su_.fast.bump();
        write_fast_text();
    } else if (word == "clear") {
        su_.block[ID_ARCHIVE_CLEAR] = 1;
    } else if (word == "replace" && (in >> a) && a >= 0 && a <= 0xFFFF) {
        replace_ring(static_cast<unsigned>(a));
    } else if (word == "newcount" && (in >> a) && a >= 0) {
        su_.ring->set_new_count(static_cast<uint32_t>(a));
    } else if (word == "ringaddr" && (in >> rest)) {
        if (rest == "off") {
            su_.forced_next.reset();
        } else {
            su_.forced_next = static_cast<uint32_t>(strtoul(rest.c_str(), nullptr, 0));
        }
    } else if (word == "tty" && own_line_ && (in >> rest)) {
        // The same SU on another terminal: an emulated board started again
        // has new host ends for its UARTs, and the SU outlives it as a field
        // station outlives the board's power.
        const int fd = open_line(rest);
        if (fd < 0) return unknown(line);
        if (master_ >= 0) close(master_);
        master_ = fd;
        outbox_.clear();
    } else if (word == "addresses" && (in >> rest)) {
        const auto list = parse_list(rest);
        su_.addresses = std::set<int>(list.begin(), list.end());
    } else {
        return unknown(line);
    }
    log("# " + line);
    publish_status();
    say("command: %s%s", line, "");
    return true;
}

// Replies leave when they are due, while the next request is already being
// listened to: a late reply or the second half of a split one then arrives
// wherever it falls, as on a real line.
void Sim::schedule(const Bytes& reply, double at_ms, int split_ms) {
    if (split_ms > 0 && reply.size() > 1) {
        const auto half = static_cast<long>(reply.size() / 2);
        outbox_.push_back({at_ms, Bytes(reply.begin(), reply.begin() + half)});
        outbox_.push_back({at_ms + split_ms, Bytes(reply.begin() + half, reply.end())});
    } else {
        outbox_.push_back({at_ms, reply});
    }
    std::stable_sort(outbox_.begin(), outbox_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

void Sim::send_due() {
    while (!outbox_.empty() && outbox_.front().first <= now_ms()) {
        const Bytes& b = outbox_.front().second;
        for (size_t off = 0; off < b.size();) {
            const ssize_t w = write(master_, b.data() + off, b.size() - off);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        outbox_.erase(outbox_.begin());
    }
}

void Sim::serve(const Bytes& request) {
    const std::string q = hex(request);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%.1f", now_ms() - start_ms_);
    std::string what;
    Bytes reply = answer(su_, request, what);
    std::string outcome;
    int split_ms = 0, late_ms = 0;
    using F = Su::Fault;
    if (reply.empty()) {
        outcome = "no answer: " + what;
    } else if (su_.fault == F::None) {
        outcome = "answered " + std::to_string(reply.size()) + " bytes: " + what;
    } else {
        switch (su_.fault) {
            case F::Silent:
                reply.clear();
                outcome = "silent: " + what;
                break;
            case F::Garbage: {
                // Noise that never shows residue 0, whatever its length so far.
                for (uint8_t& b : reply) b = static_cast<uint8_t>(rng_());
                for (size_t n = 2; n <= reply.size(); ++n)
                    while (crc16(reply.data(), n) == 0) reply[n - 1] ^= 0x40;
                outcome = "garbage: " + what;
                break;
            }
            case F::BadCrc:
                reply.back() ^= 0xFF;
                outcome = "bad crc: " + what;
                break;
            case F::Split:
                split_ms = su_.fault_ms;
                outcome = "split " + std::to_string(split_ms) + " ms: " + what;
                break;
            case F::Late:
                late_ms = su_.fault_ms;
                outcome = "late " + std::to_string(late_ms) + " ms: " + what;
                break;
            case F::None: break;
        }
        if (su_.fault_polls > 0 && request[1] == 0x15 && --su_.fault_polls == 0) su_.fault = F::None;
    }
    const auto ff = su_.fn_faults.find(request[1]);
    if (!reply.empty() && ff != su_.fn_faults.end()) {
        Su::FnFault& f = ff->second;
        if (f.exception_code != 0) {
            reply = exception(request[0], request[1], static_cast<uint8_t>(f.exception_code));
            outcome = "exception " + std::to_string(f.exception_code) + ": " + what;
        } else {
            late_ms += f.late_ms;
            outcome = "late " + std::to_string(f.late_ms) + " ms: " + what;
        }
        if (f.left > 0 && --f.left == 0) su_.fn_faults.erase(ff);
    }
    log(std::string(stamp) + " " + q + " | " + outcome);
    publish_status();
    tally(request, su_.addresses.count(request[0]) != 0, !reply.empty());
    if (su_.summary_s == 0) say("%s  <- %s", q.substr(0, 17), outcome);  // its first six bytes
    if (reply.empty()) return;
    // The request is still on the wire at the board's end when the last
    // byte arrives here; a real SU answers after its own turnaround.
    schedule(reply, now_ms() + su_.turnaround_ms + su_.delay_ms + late_ms, split_ms);
}

// The far end of a line that exists already (an emulated UART's host
// terminal), raw: its descriptor, or -1.
int open_line(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) return fd;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

int Sim::run(const std::string& link, const std::string& tty) {
    std::unique_ptr<zsim::Pty> pty;
    std::string slave_name = tty;
    if (!tty.empty()) {
        master_ = open_line(tty);
        own_line_ = true;
        if (master_ < 0) {
            fprintf(stderr, "zrn_su_sim: cannot open %s: %s\n", tty.c_str(), strerror(errno));
            return 1;
        }
    } else {
        try {
            pty = std::make_unique<zsim::Pty>(link);
        } catch (const std::exception& e) {
            fprintf(stderr, "zrn_su_sim: %s: %s\n", e.what(), strerror(errno));
            return 1;
        }
        master_ = pty->master();
        slave_name = pty->slave_name();
    }

    mkdir(dir_.c_str(), 0777);
    log_ = fopen((dir_ + "/requests.log").c_str(), "a");
    const std::string control = dir_ + "/control";
    struct stat st {};
    if (stat(control.c_str(), &st) != 0) mkfifo(control.c_str(), 0666);
    // Held for reading and writing so that it never reports end of file.
    const int ctl = open(control.c_str(), O_RDWR | O_NONBLOCK);
    start_archives();
    publish_status();

    std::string list;
    for (int a : su_.addresses) list.append(list.empty() ? "" : ",").append(std::to_string(a));
    printf("SU ready: addresses %s, type %d, protocol %d, line %s -> %s, log %s/requests.log, control %s\n",
           list.c_str(), su_.block[ID_TYPE], su_.protocol, link.c_str(), slave_name.c_str(), dir_.c_str(),
           control.c_str());
    printf("SU archive: %u of %u records of %u registers, next address %u, %u new, fast archive %u registers "
           "(counter %u)\n",
           su_.ring->held(), su_.ring->capacity(), su_.ring->record_len(), su_.ring->next_address(),
           su_.ring->new_count(), su_.fast.length, su_.fast.counter);
    fflush(stdout);

    // A request is complete when its CRC residue is 0 and the line then stays
    // quiet for a moment: a CRC whose high byte is 0 shows residue 0 one byte
    // early, and the zero still to come must not start the next request.
    Bytes pending;
    std::string ctl_text;
    double last_byte = 0;
    constexpr double QUIET_MS = 2, GAP_MS = 10;
    while (!g_stop) {
        const bool complete = pending.size() >= 4 && crc16(pending.data(), pending.size()) == 0;
        pollfd p[2] = {{master_, POLLIN, 0}, {ctl, POLLIN, 0}};
        int wait_ms = pending.empty() ? 200 : (complete ? 1 : 5);
        if (!outbox_.empty()) wait_ms = std::clamp(static_cast<int>(outbox_.front().first - now_ms()), 0, wait_ms);
        if (su_.record_every_s > 0)
            wait_ms = std::clamp(static_cast<int>(next_record_ms_ - now_ms()) + 1, 0, wait_ms);
        if (end_clear_ms_ > 0) wait_ms = std::clamp(static_cast<int>(end_clear_ms_ - now_ms()) + 1, 0, wait_ms);
        const int n = poll(p, ctl >= 0 ? 2 : 1, wait_ms);
        send_due();
        if (n < 0 && errno != EINTR) break;
        const double quiet = now_ms() - last_byte;
        if (complete && quiet >= QUIET_MS && !(n > 0 && (p[0].revents & POLLIN))) {
            serve(pending);
            pending.clear();
        } else if (!complete && !pending.empty() && quiet > GAP_MS) {
            log("# noise dropped: " + hex(pending));
            pending.clear();
        }
        if (su_.summary_s > 0 && now_ms() - last_summary_ >= su_.summary_s * 1000.0) print_summary();
        if (su_.end_written) {
            su_.end_written = false;
            if (su_.end_hold_s > 0) end_clear_ms_ = now_ms() + su_.end_hold_s * 1000.0;
        }
        if (end_clear_ms_ > 0 && now_ms() >= end_clear_ms_) {
            end_clear_ms_ = 0;
            if (su_.block[ID_ARCHIVE_STATUS] > 101) su_.block[ID_ARCHIVE_STATUS] = 0;
            log("# final export status taken back to 0");
            publish_status();
        }
        if (su_.record_every_s > 0 && now_ms() >= next_record_ms_) {
            make_records(1);
            next_record_ms_ += su_.record_every_s * 1000.0;
        }
        if (n <= 0) continue;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t buf[512];
            const ssize_t got = read(master_, buf, sizeof buf);
            if (got > 0) pending.insert(pending.end(), buf, buf + got);
            if (own_line_ && (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))) {
                // The far end went (the emulated board's power cut): nothing
                // comes on this terminal again, and a hung-up descriptor
                // would wake every poll; the SU waits for 'tty'.
                close(master_);
                master_ = -1;
                pending.clear();
                log("# line hung up");
            }
            if (pending.size() > 300) {
                log("# noise dropped: " + hex(pending));
                pending.clear();
            }
            last_byte = now_ms();
        }
        if (ctl >= 0 && (p[1].revents & POLLIN)) {
            char buf[256];
            const ssize_t got = read(ctl, buf, sizeof buf);
            if (got > 0) ctl_text.append(buf, static_cast<size_t>(got));
            for (size_t nl; (nl = ctl_text.find('\n')) != std::string::npos;) {
                const std::string line = ctl_text.substr(0, nl);
                ctl_text.erase(0, nl + 1);
                if (!line.empty()) command(line);
            }
        }
    }
    // Leave the line as a missing device, not as a link to a dead terminal.
    char target[256];
    const ssize_t len = link.empty() ? -1 : readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)) == slave_name) unlink(link.c_str());
    if (own_line_ && master_ >= 0) close(master_);
    if (log_ != nullptr) fclose(log_);
    if (records_ != nullptr) fclose(records_);
    return 0;
}

void usage() {
    fprintf(stderr,
            "usage: zrn_su_sim [options]\n"
            "  --address A[,B...]   Modbus addresses it answers at (default 1)\n"
            "  --type T             SU type 1..4 (default 1)\n"
            "  --protocol P         protocol number kept in the settings (default 0)\n"
            "  --speed S            SCADA-line speed index, identification register 0 (default 4)\n"
            "  --reg N=V            identification register N: 0 SCADA speed, 1 address (fixed from then\n"
            "                       on; else it follows the address asked), 2 archive status, 3 new records,\n"
            "                       4 archive-clear request, 5-8 clock (fixed from then on, even when not a\n"
            "                       valid time; 'clock' starts it again), 9-10 and 14-17 identity words,\n"
            "                       11 well pad, 12 well, 13 type, 18 N, 19 R, 20 C\n"
            "  --well-pad N --well N --settings-len N --record-len N --capacity N\n"
            "  --clock-offset S     its clock: the host's plus S seconds\n"
            "  --delay MS           answer MS late; --turnaround MS (default 3)\n"
            "  --link PATH          where to link the line (default $ZRN_ROOT/dev/ttyS2)\n"
            "  --tty PATH           answer on this terminal instead (the host end of an emulated UART)\n"
            "  --dir PATH           request log and control FIFO (default $ZRN_ROOT/su)\n"
            "  --quiet              no line per request on standard output\n"
            "  --summary S          one summary line every S seconds instead\n"
            "archives (function 20; records.txt, fast.txt and status in the --dir):\n"
            "  --records N          records already in the ring at start, all new (N <= capacity)\n"
            "  --ring-start J       the ring slot the first of them is in (default 0), so that they\n"
            "                       can straddle the end of the ring\n"
            "  --record-every S     a new record every S seconds (default 0: only on 'record')\n"
            "  --end-hold S         take a final export status (102, 104) in word 2 back to 0 after S\n"
            "                       seconds (default 0: keep it, so the board's writer waits)\n"
            "  --fast-len F         fast archive length in registers, types 3 and 4 (default 0)\n"
            "  --fast-counter V     fast archive counter at start (default 1)\n"
            "control FIFO commands:\n"
            "  faults, on every reply until N polls are spoiled (no N: until 'answer'):\n"
            "    silent [N] | garbage [N] | badcrc [N] | split MS [N] (two halves MS apart) | late MS [N]\n"
            "  one function's replies, N of them (no N: until 'answer'):\n"
            "    exception FN CODE [N] (the exception CODE instead) | slow FN MS [N] (MS late)\n"
            "  answer (ends every fault) | delay MS | lenbyte V (byte 2 of identification replies, -1: true)\n"
            "  set REG VALUE | settings REG VALUE | protocol P | clock OFFSET | addresses A,B\n"
            "  record [N]           N new records (default 1)\n"
            "  fastbump             fast archive counter + 1, with new content\n"
            "  clear                ask the board to clear its archive (identification word 4 = 1)\n"
            "  newcount K           the count of new records becomes K, however absurd\n"
            "  replace R            the SU replaced by one with records of R registers, its ring empty\n"
            "  ringaddr L | off     report L as the next-record address, or the true one again\n"
            "  tty PATH             (with --tty) answer on this terminal from now on, the last one closed\n");
}

}  // namespace

int main(int argc, char** argv) {
    const char* root = getenv("ZRN_ROOT");
    const std::string base = root != nullptr ? root : "";
    std::string link = base.empty() ? "" : base + "/dev/ttyS2";
    std::string tty;
    std::string dir = base.empty() ? "" : base + "/su";

    Su su;
    su.block[ID_SCADA_SPEED] = 4;
    su.block[ID_TYPE] = 1;
    su.block[ID_WELL_PAD] = 31;
    su.block[ID_WELL] = 556;
    su.block[ID_SETTINGS_LEN] = 220;
    su.block[ID_RECORD_LEN] = 26;
    su.block[ID_CAPACITY] = 1000;
    su.block[9] = 1;
    su.block[10] = 2;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        auto value = [&]() -> std::string { return argv[++i]; };
        auto number = [&]() { return strtol(value().c_str(), nullptr, 0); };
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--quiet") {
            su.quiet = true;
        } else if (a == "--summary" && has_value) {
            su.summary_s = static_cast<int>(number());
        } else if (!has_value) {
            usage();
            return 2;
        } else if (a == "--address") {
            su.addresses.clear();
            for (int x : parse_list(value())) su.addresses.insert(x);
        } else if (a == "--type") {
            su.block[ID_TYPE] = static_cast<uint16_t>(number());
        } else if (a == "--protocol") {
            su.protocol = static_cast<int>(number());
        } else if (a == "--speed") {
            su.block[ID_SCADA_SPEED] = static_cast<uint16_t>(number());
        } else if (a == "--reg") {
            const std::string kv = value();
            const size_t eq = kv.find('=');
            const long reg = strtol(kv.c_str(), nullptr, 0);
            if (eq == std::string::npos || reg < 0 || reg >= ID_WORDS) {
                usage();
                return 2;
            }
            su.block[static_cast<size_t>(reg)] = static_cast<uint16_t>(strtol(kv.c_str() + eq + 1, nullptr, 0));
            if (reg == ID_ADDRESS) su.address_fixed = true;
            if (reg >= ID_YEAR && reg <= ID_MIN_SEC) su.clock_fixed = true;
            if (reg == ID_NEW_RECORDS) su.initial_new = su.block[ID_NEW_RECORDS];
        } else if (a == "--well-pad") {
            su.block[ID_WELL_PAD] = static_cast<uint16_t>(number());
        } else if (a == "--well") {
            su.block[ID_WELL] = static_cast<uint16_t>(number());
        } else if (a == "--settings-len") {
            su.block[ID_SETTINGS_LEN] = static_cast<uint16_t>(number());
        } else if (a == "--record-len") {
            su.block[ID_RECORD_LEN] = static_cast<uint16_t>(number());
        } else if (a == "--capacity") {
            su.block[ID_CAPACITY] = static_cast<uint16_t>(number());
        } else if (a == "--records") {
            su.initial_records = static_cast<unsigned>(number());
        } else if (a == "--ring-start") {
            su.ring_start = static_cast<unsigned>(number());
        } else if (a == "--record-every") {
            su.record_every_s = static_cast<int>(number());
        } else if (a == "--end-hold") {
            su.end_hold_s = static_cast<int>(number());
        } else if (a == "--fast-len") {
            su.fast.length = static_cast<unsigned>(number());
        } else if (a == "--fast-counter") {
            su.fast.counter = static_cast<uint32_t>(number());
        } else if (a == "--clock-offset") {
            su.clock_offset = number();
        } else if (a == "--delay") {
            su.delay_ms = static_cast<int>(number());
        } else if (a == "--turnaround") {
            su.turnaround_ms = static_cast<int>(number());
        } else if (a == "--link") {
            link = value();
        } else if (a == "--tty") {
            tty = value();
        } else if (a == "--dir") {
            dir = value();
        } else {
            usage();
            return 2;
        }
    }
    if (su.initial_records > std::max<unsigned>(su.block[ID_CAPACITY], 1)) {
        fprintf(stderr, "zrn_su_sim: --records %u is more than the ring holds (capacity %u)\n", su.initial_records,
                static_cast<unsigned>(su.block[ID_CAPACITY]));
        return 2;
    }
    if ((link.empty() && tty.empty()) || dir.empty()) {
        fprintf(stderr, "zrn_su_sim: set ZRN_ROOT, or give --link (or --tty) and --dir\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return Sim(su, dir).run(tty.empty() ? link : "", tty);
}
