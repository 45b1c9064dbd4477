// A well pad whose power is cut: the real zrn_board with its home directory
// and /etc on a flash of its own (flash.h), the simulated SU on its device
// line, and the test as the SCADA master. The SU runs on through every cut,
// as a field station does when the board loses power; the board is started
// again on what the flash held.
//
// How a cut is made, and why it is one instant. The board's whole process
// group (board process, poller, archive process and whatever they run) is
// killed with one SIGKILL, and the file system is shut down right after,
// flushing nothing. After the kill no process of the board runs again, so
// nothing can reach the SU or the flash from it; what the kernel still
// writes back between the kill and the shutdown is what a power cut a moment
// later would have found on flash, with the programs merely slower: every
// state the copy can show is one a real cut can leave. Only then is the
// SU's count of records taken read, so an acknowledgement already on the
// line when the power went is counted, as the SU counts it.
//
// A chosen instant is reached with libzrn_cutpoint.so (cut_point.cpp): the
// process that makes the named call stops itself, and the cut follows as
// soon as it is seen stopped.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "../faults/pad.h"
#include "common/reboot_record.h"
#include "flash.h"
#include "record_scan.h"
#include "su_archive.h"
#include "usb_stick.h"

namespace zc {

using zf::Bytes;

inline constexpr uint8_t kAddr = 7;
inline constexpr unsigned kR = 26, kRecordChars = 4 * kR;
inline constexpr unsigned kFastLen = 600;
// The board's clock runs this much faster: a writer run every 2 s, the
// minute's housekeeping every 12 s.
inline constexpr double kClockRate = 5;
inline const std::string kParams = "# clock source\ntime_type = time2\n";

// What one cut found, for the test's assertions and the campaign's table.
struct Findings {
    std::string point;                 // the named point, or "random"
    bool reached = false;              // the point was reached and the cut made there
    long acked_at_cut = -1;            // records the SU had been told were taken
    long on_flash = -1;                // SU records found on flash after the cut, in order from the first
    long after_restart = -1;           // ... in the archive once the restarted board had caught up
    long made = -1;                    // records the SU had made by then
    int duplicates = 0;                // records kept twice (on flash after the cut, or in the end)
    int torn = 0;                      // torn or foreign records served, exported or held after catching up
    int lost = 0;                      // acknowledged records missing
    int files_not_whole = 0;           // settings, PARAMS.cng, fast archive, logs, reboot record, archive files
    int restart_failed = 0;            // no restart, or slower than a clean start allows
    int fsck = -1;                     // e2fsck's exit status on the flash after the cut
    long clean_ms = -1, restart_ms = -1;
    std::string notes;                 // what went wrong, for the failure message
    void note(const std::string& s) { notes += s + "\n"; }
    bool clean() const { return reached && duplicates == 0 && torn == 0 && lost == 0 && files_not_whole == 0 && restart_failed == 0; }
};

using zt::ArchiveScan;
inline ArchiveScan scan_records(const std::string& text, const std::unordered_map<std::string, long>& index) {
    return zt::scan_records(text, index, kRecordChars);
}

class CutPad : public zf::Pad {
protected:
    void SetUp() override {
        std::string app = root_.app();
        app.pop_back();
        flash_ = std::make_unique<Flash>(root_.path("flash-device"), std::vector<std::string>{app, root_.path("etc")});
        ASSERT_TRUE(flash_->make()) << flash_->why() << "\n" << zt::read_file(flash_->log());
        Pad::SetUp();
        fs::create_directories(root_.path("etc/ZRN"));
        fs::create_directories(root_.app() + "ARCHIVES");
        zt::write_file(root_.app() + "SETTINGS/PARAMS.cng", kParams);
        root_.install("zrn_board");
        report_ = root_.path("cut-report");
        anchor_ = time(nullptr);
    }

    void TearDown() override {
        Pad::TearDown();
        flash_.reset();
    }

    // ------------------------------------------------------------ running

    // The SU: type 3 with a fast archive, `records` records made before it
    // started, all new unless `taken` says how many the board already holds.
    void start_su(long records, long capacity = 1000, long taken = 0, const std::vector<std::string>& more = {}) {
        std::vector<std::string> a{"--type", "3", "--protocol", "1", "--settings-len", "300", "--record-len",
                                   std::to_string(kR), "--capacity", std::to_string(capacity), "--records",
                                   std::to_string(records), "--fast-len", std::to_string(kFastLen), "--end-hold", "3",
                                   "--quiet"};
        if (taken > 0) a.insert(a.end(), {"--reg", "3=" + std::to_string(records - taken)});
        a.insert(a.end(), more.begin(), more.end());
        const std::string key_file = root_.path("tmp/settings");
        if (!zt::exists(key_file)) close(open(key_file.c_str(), O_WRONLY | O_CREAT, 0600));
        queue_key_ = ftok(key_file.c_str(), 42);
        const std::string fifo = root_.path("tmp/to_monitor_fifo");
        if (!zt::exists(fifo)) {
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            monitor_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        }
        su_ = std::make_unique<zt::SimSu>(root_, zt::online_su(a));
        ASSERT_TRUE(su_->ready()) << su_->process().err();
        su_records_ = su_->records();
        index_records();
    }

    // The installed board, started from the flash, stopping itself at `point`
    // when one is named.
    void start_board(const std::string& point = "") {
        char clock[64];
        snprintf(clock, sizeof clock, "ZRN_FAST_CLOCK=%lld %g", static_cast<long long>(anchor_), kClockRate);
        std::vector<std::string> env{"TZ=UTC",
                                     "LD_PRELOAD=" + std::string(ZRN_BIN_DIR) + "/libzrn_cutpoint.so:" + ZRN_BIN_DIR +
                                         "/libzrn_fastclock.so",
                                     clock, "ASAN_OPTIONS=verify_asan_link_order=0", "ZRN_CUT_REPORT=" + report_};
        if (!point.empty()) env.push_back("ZRN_CUT_AT=" + point);
        started_ = std::chrono::steady_clock::now();
        board_ = std::make_unique<zt::Process>(root_.app() + "zrn_board", board_args_, root_.app(), root_.dir(), env);
    }

    // Milliseconds from the board's start until it serves the SU's registers
    // on the SCADA line; -1 when it did not within the time-out.
    // Also -1 at once when the board stopped at its point before it served.
    long until_serving(int timeout_ms = 60000) const {
        const auto expected = zt::su_values(3, 544, 10);
        bool served = false;
        zt::eventually([&] { return (served = read_regs(kAddr, 3, 544, 10, 1) == expected) || point_reported(); }, timeout_ms);
        if (!served) return -1;
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
    }

    // The SU's count of records made and of those not yet taken.
    std::pair<long, long> su_ring() const { return su_->ring(); }
    long su_taken() const {
        const auto [made, fresh] = su_ring();
        return made < 0 ? -1 : made - fresh;
    }
    // Waits until the board has taken every record the SU made.
    bool caught_up(int timeout_ms = 40000) const {
        return zt::eventually([&] {
            const auto [made, fresh] = su_ring();
            return made >= 0 && fresh == 0;
        }, timeout_ms);
    }
    // A command to the SU, waited for in its log after this call: the same
    // command given earlier is in the log already.
    bool su_command(const std::string& line) const {
        const std::string log = su_->dir() + "/requests.log";
        const size_t from = zt::read_file(log).size();
        const int fd = open((su_->dir() + "/control").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return false;
        const std::string text = line + "\n";
        const bool sent = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return sent && zt::eventually([&] { return zt::read_file(log).find("# " + line + "\n", from) != std::string::npos; });
    }
    bool make_records(int n) {
        const size_t before = su_->records().size();
        const bool ok = su_command("record " + std::to_string(n)) &&
                        zt::eventually([&] { return su_->records().size() >= before + static_cast<size_t>(n); });
        su_records_ = su_->records();
        index_records();
        return ok;
    }

    bool point_reported() const { return !zt::read_file(report_).empty(); }

    // The process that stopped at the named point, once it is seen stopped.
    pid_t stopped_at_point(int timeout_ms) const {
        pid_t pid = -1;
        zt::eventually([&] {
            std::istringstream in(zt::read_file(report_));
            in >> pid;
            return pid > 0;
        }, timeout_ms);
        if (pid <= 0) return -1;
        const bool stopped = zt::eventually([&] {
            const char s = zf::proc_stat(pid).state;
            return s == 'T' || s == 't';
        }, 5000);
        return stopped ? pid : -1;
    }

    // ------------------------------------------------------------ the cut

    // Kills the board, cuts the power, brings the flash back and forgets
    // what only lived in memory: the board's message queue, the mount table
    // (a stick mounted when the power went is mounted no more; its content
    // stays on the stick).
    CutResult cut_power() {
        if (board_) kill(-board_->pid(), SIGKILL);
        CutResult r = flash_->cut();
        board_.reset();
        const int q = board_queue();
        if (q >= 0) msgctl(q, IPC_RMID, nullptr);
        while (!zt::sticks_mounted(root_).empty() &&
               zt::UsbSticks::run({"umount-standin", root_.dir(), root_.path("mnt/tmp")}) == 0) {
        }
        zt::write_file(report_, "");
        return r;
    }

    // Cuts and checks the flash as it came back; false when it did not.
    bool cut_and_check(Findings& f) {
        const CutResult r = cut_power();
        f.fsck = r.fsck_status;
        // Everything the board sent the SU before the cut has been served
        // by now (the copy and the check take far longer than a frame):
        // the SU's count of records taken is the count at the cut.
        su_command("answer");
        f.acked_at_cut = su_taken();
        if (!r.ok) {
            f.restart_failed = 1;
            f.note("flash did not come back: " + r.why + "\n" + zt::read_file(flash_->log()));
            return false;
        }
        check_flash(f);
        return true;
    }

    // Starts the board again (stopping at `point` when one is named) and
    // checks that it finds the SU and serves as soon as a clean start does,
    // and serves only the SU's records; false when it does not serve.
    bool restart_and_check(Findings& f, const std::string& point = "") {
        start_board(point);
        f.restart_ms = until_serving();
        f.clean_ms = clean_ms_;
        const long allowed = clean_ms_ > 0 ? 2 * clean_ms_ + 5000 : 20000;
        if (f.restart_ms < 0 || f.restart_ms > allowed) {
            f.restart_failed = 1;
            f.note("restart served after " + std::to_string(f.restart_ms) + " ms (clean start " + std::to_string(clean_ms_) +
                   " ms)\n" + diag());
        }
        if (f.restart_ms < 0) return false;
        check_served(f);
        return true;
    }

    // A cut, the restart, and the board then taking the SU's next records
    // without keeping anything twice.
    void cut_and_restart(Findings& f) {
        if (!cut_and_check(f) || !restart_and_check(f)) return;
        if (!make_records(2) || !caught_up()) {
            f.restart_failed = 1;
            f.note("the restarted board did not take the SU's records\n" + diag());
            return;
        }
        check_caught_up(f);
    }

    // ------------------------------------------------------------ checks

    std::string arch(const std::string& name) const { return zt::read_file(root_.app() + "ARCHIVES/" + name); }
    std::string archive_text() const { return arch("old_zrn_arch") + arch("zrn_arch"); }

    // The flash as the power left it.
    void check_flash(Findings& f) {
        const std::string old_gen = arch("old_zrn_arch");
        if (old_gen.size() % kRecordChars != 0) {
            ++f.files_not_whole;
            f.note("old_zrn_arch is not whole records: " + std::to_string(old_gen.size()) + " bytes");
        }
        const ArchiveScan s = scan_records(old_gen + arch("zrn_arch"), index_);
        f.on_flash = s.in_order;
        f.duplicates += s.duplicates;
        if (s.foreign > 0) {
            ++f.files_not_whole;
            f.note(std::to_string(s.foreign) + " foreign records on flash, the first: " + s.first_foreign + " at " +
                   std::to_string(s.first_foreign_at) + "; the SU's there: " +
                   (s.first_foreign_at < su_records_.size() ? su_records_[s.first_foreign_at] : std::string("none")));
        }
        if (s.in_order < f.acked_at_cut || s.gaps > 0) {
            f.lost += static_cast<int>(std::max(0L, f.acked_at_cut - s.in_order)) + s.gaps;
            f.note("on flash " + std::to_string(s.in_order) + " records in order, " + std::to_string(s.gaps) +
                   " gaps; acknowledged " + std::to_string(f.acked_at_cut));
        }
        if (s.duplicates > 0) f.note(std::to_string(s.duplicates) + " records twice on flash after the cut");
        const std::string note = arch("record_len");
        if (zt::exists(root_.app() + "ARCHIVES/record_len") && note != std::to_string(kR) + "\n") {
            ++f.files_not_whole;
            f.note("record_len holds '" + note + "'");
        }
        if (zt::exists(root_.app() + "ARCHIVES/fast_arch") && !whole_fast_archive(arch("fast_arch"))) {
            ++f.files_not_whole;
            f.note("fast_arch is no whole fast archive: " + std::to_string(arch("fast_arch").size()) + " bytes");
        }
        if (zt::read_file(root_.app() + "SETTINGS/PARAMS.cng") != kParams) {
            ++f.files_not_whole;
            f.note("PARAMS.cng changed");
        }
        const std::string reboots = rebootrec::record_path(root_.app());
        // A torn record reads as a full hour of reboots: the board would
        // hold its next reboot for an hour.
        if (zt::exists(reboots) && !rebootrec::parse(zt::read_file(reboots)).readable) {
            ++f.files_not_whole;
            f.note("reboot record torn:\n" + zt::read_file(reboots));
        }
    }

    // The fast archive of one generation of the SU's, whole.
    static bool whole_fast_archive(const std::string& text) {
        if (text.size() != 4u * kFastLen) return false;
        // Register 0 of generation g is 0x7000 + 0x100 g in 16 bits: g is
        // known modulo 256, and generations 256 apart read the same.
        const unsigned first = static_cast<unsigned>(std::strtoul(text.substr(0, 4).c_str(), nullptr, 16));
        if ((first & 0xFF) != 0) return false;
        const unsigned generation = ((first - 0x7000) & 0xFFFF) >> 8;
        std::vector<uint16_t> regs;
        for (unsigned i = 0; i < kFastLen; ++i) regs.push_back(zsim::su_fast_word(generation, i));
        return text == zsim::su_text(regs);
    }

    // What the restarted board serves with the archive functions: only the
    // SU's records, whole and in order.
    void check_served(Findings& f) {
        const auto d = describe(2);
        if (!d) {
            ++f.torn;
            f.note("no description of the measurement archive");
            return;
        }
        const unsigned n = d->size;
        const unsigned from = n > 5 ? n - 5 : 0;
        const std::string served = read_records(from, n);
        if (served != su_->records_text(from, n)) {
            ++f.torn;
            f.note("served records " + std::to_string(from) + ".." + std::to_string(n) + " are not the SU's (old_zrn_arch " +
                   std::to_string(arch("old_zrn_arch").size()) + " bytes, zrn_arch " + std::to_string(arch("zrn_arch").size()) +
                   ")\n" + diag());
        }
    }

    void check_caught_up(Findings& f) {
        su_records_ = su_->records();
        index_records();
        f.made = static_cast<long>(su_records_.size());
        const ArchiveScan s = scan_records(archive_text(), index_);
        f.after_restart = s.in_order;
        f.duplicates += s.duplicates;
        f.torn += s.foreign + (s.torn_tail ? 1 : 0);
        if (s.in_order != f.made || s.gaps > 0) {
            f.lost += static_cast<int>(f.made - s.in_order) + s.gaps;
            f.note("after catching up: " + std::to_string(s.in_order) + " of " + std::to_string(f.made) + " records in order");
        }
        if (s.duplicates > 0) f.note(std::to_string(s.duplicates) + " records kept twice after catching up");
        if (s.foreign > 0 || s.torn_tail) f.note("torn or foreign records held after catching up");
        const auto d = describe(2);
        if (!d || d->size != static_cast<unsigned>(f.made)) {
            ++f.torn;
            f.note("served count " + std::to_string(d ? d->size : 0) + ", made " + std::to_string(f.made));
        }
        if (!zt::eventually([&] { return arch("fast_arch") == su_->fast_text(); }, 20000)) {
            ++f.files_not_whole;
            f.note("fast_arch is not the SU's after catching up");
        }
    }

    void index_records() {
        index_.clear();
        for (size_t i = 0; i < su_records_.size(); ++i) index_.emplace(su_records_[i], static_cast<long>(i));
    }

    std::unique_ptr<Flash> flash_;
    std::string report_;
    time_t anchor_ = 0;
    long clean_ms_ = -1;
    std::chrono::steady_clock::time_point started_{};
    std::vector<std::string> su_records_;
    std::unordered_map<std::string, long> index_;
};

}  // namespace zc
