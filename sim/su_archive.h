// The simulated SU's archives: the ring of measurement records it answers
// function 20 from, with its count of records the board has not yet taken,
// and the fast archive with its change counter.
//
// Record j of the ring lives at register address j*R; the SU reports the
// address of the slot it will fill next (L) and how many records are new (K).
// A board that reads R registers at L - R*m (wrapped into the ring) for
// m = K..1 gets the K newest records, oldest first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace zsim {

// Register r (5 and above) of the record with serial number s, the first
// record the SU ever made being serial 0.
constexpr uint16_t su_record_word(unsigned serial, unsigned r) {
    return static_cast<uint16_t>(0x6000 + serial * 131 + r * 7);
}
// Register 0 of a record: never 0, so that a board storing it as 0 shows.
constexpr uint16_t su_record_mark(unsigned serial) { return static_cast<uint16_t>(0x8000 | (serial & 0x7FFF)); }
// Register i of the fast archive after `generation` changes of its content.
constexpr uint16_t su_fast_word(unsigned generation, unsigned i) {
    return static_cast<uint16_t>(0x7000 + generation * 0x100 + i);
}

// Registers as the board writes them to its archive files: four lower-case
// hexadecimal digits each.
inline std::string su_text(const std::vector<uint16_t>& regs) {
    std::string s;
    char t[8];
    for (uint16_t w : regs) {
        snprintf(t, sizeof t, "%04x", w);
        s += t;
    }
    return s;
}

class SuRing {
public:
    // R registers per record, C records (at least one), the first record into
    // slot `first_slot`.
    SuRing(unsigned record_len, unsigned capacity, unsigned first_slot = 0)
        : r_(record_len), c_(std::max(capacity, 1u)), head_(first_slot % c_), slots_(c_) {}

    unsigned record_len() const { return r_; }
    unsigned capacity() const { return c_; }

    // Stores a new record stamped at `when` (local time, seconds; later than
    // the previous record's stamp by at least a second), overwriting the
    // oldest when the ring is full, and counts it as new. Its registers.
    const std::vector<uint16_t>& add(time_t when) {
        if (created_ > 0 && when <= last_stamp_) when = last_stamp_ + 1;
        last_stamp_ = when;
        tm l{};
        localtime_r(&when, &l);
        std::vector<uint16_t> rec(r_);
        const unsigned s = created_;
        for (unsigned k = 0; k < r_; ++k) {
            switch (k) {
                case 0: rec[k] = su_record_mark(s); break;
                case 1: rec[k] = static_cast<uint16_t>(l.tm_year % 100); break;
                case 2: rec[k] = static_cast<uint16_t>((l.tm_mon + 1) << 8 | l.tm_mday); break;
                case 3: rec[k] = static_cast<uint16_t>(l.tm_hour); break;
                case 4: rec[k] = static_cast<uint16_t>(l.tm_min << 8 | l.tm_sec); break;
                default: rec[k] = su_record_word(s, k); break;
            }
        }
        slots_[head_] = std::move(rec);
        const unsigned at = head_;
        head_ = (head_ + 1) % c_;
        ++created_;
        ++new_;
        return *slots_[at];
    }

    // L: the register address of the slot the next record goes to.
    uint32_t next_address() const { return head_ * r_; }
    // K: records made and not yet acknowledged (may be forced to anything).
    uint32_t new_count() const { return new_; }
    void set_new_count(uint32_t k) { new_ = k; }
    // The board took n records.
    void acknowledge(uint32_t n) { new_ = n >= new_ ? 0 : new_ - n; }
    // Records the ring holds now.
    uint32_t held() const { return created_ < c_ ? created_ : c_; }
    uint32_t created() const { return created_; }

    enum class Read { Ok, BadAddress, BadCount };
    // `count` registers of the record at register address `start`; an empty
    // slot reads as zeros.
    Read read(uint32_t start, unsigned count, std::vector<uint16_t>& out) const {
        if (r_ == 0 || start % r_ != 0 || start / r_ >= c_) return Read::BadAddress;
        if (count < 1 || count > r_) return Read::BadCount;
        const auto& slot = slots_[start / r_];
        out.assign(count, 0);
        if (slot) std::copy(slot->begin(), slot->begin() + count, out.begin());
        return Read::Ok;
    }

    // A record as the board's archive holds it: register 0 stored as 0.
    static std::string archive_text(std::vector<uint16_t> rec) {
        if (!rec.empty()) rec[0] = 0;
        return su_text(rec);
    }

private:
    unsigned r_, c_;
    unsigned head_;
    uint32_t created_ = 0;
    uint32_t new_ = 0;
    time_t last_stamp_ = 0;
    std::vector<std::optional<std::vector<uint16_t>>> slots_;
};

// The fast archive: F registers whose content changes with the counter.
struct SuFast {
    unsigned length = 0;
    uint32_t counter = 0;
    unsigned generation = 0;

    std::vector<uint16_t> registers() const {
        std::vector<uint16_t> v(length);
        for (unsigned i = 0; i < length; ++i) v[i] = su_fast_word(generation, i);
        return v;
    }
    void bump() {
        ++counter;
        ++generation;
    }
};

}  // namespace zsim
