// Power cuts of the board on the bench: qemu killed at a random instant while
// the SU's records arrive, or while a stick takes an export; the home disk
// then checked with e2fsck -fy, read off the image, and booted again on the
// same SU, which runs on through the cut as a field station does. Each cut
// is judged as the loop-device cuts are (tests/cuts): no record the SU was
// told was taken is missing from the disk, none is there twice, none is
// foreign, what the board serves afterwards is the SU's, and it serves again.
//
// The instants come from a seed printed first (ZRN_CUT_SEED replays one).
// PowerCuts is the CI-sized run; MeasureCutCampaign, left out of CI, makes
// ZRN_VM_CUTS cuts (100 unless set) and prints one line a cut
// (tests/vm/cut_campaign.sh runs it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "bench_pad.h"
#include "record_scan.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kR = 26, kRecordChars = 4 * kR;
// The board's archive directory on its home disk (the disk is its home).
const std::string kArchives = "/ARCHIVES/";

// A type-3 SU with a backlog of 300 records (three writer runs of 100) and a
// new one every 2 s; no fast archive. It takes an export's final status
// back after 2 s, as its operator does: while it stands, the board's writer
// waits.
std::vector<std::string> recording_su() {
    return zv::bench_su({"--record-len", std::to_string(kR), "--capacity", "1000", "--records", "300", "--record-every",
                         "2", "--fast-len", "0", "--end-hold", "2", "--quiet"});
}

long env_number(const char* name, long otherwise) {
    const char* v = getenv(name);
    return v != nullptr && *v != '\0' ? strtol(v, nullptr, 10) : otherwise;
}

// One cut as the table shows it.
struct Cut {
    std::string when;           // "records" or "export" (with the SU's archive status at the cut)
    int fsck = -1;              // e2fsck -fy's exit status
    long acked = -1;            // records the SU had been told were taken
    long on_disk = -1;          // SU records on the disk in order from the first
    int lost = 0, doubled = 0, torn = 0;
    long serve_ms = -1;         // from qemu's start to the first SCADA answer
    std::string notes;
    bool clean() const { return fsck >= 0 && fsck <= 1 && lost == 0 && doubled == 0 && torn == 0 && serve_ms >= 0; }
};

std::string fsck_word(int rc) { return rc == 0 ? "clean" : rc == 1 ? "mended" : "failed(" + std::to_string(rc) + ")"; }

class PowerCuts : public zv::BenchPad {
protected:
    // Boots the bench and points the running SU at its new device line
    // (started on it the first time); the time until the board answers SCADA.
    long boot_and_serve() {
        const auto t0 = Clock::now();
        vm_ = std::make_unique<zv::BenchVm>(root_.dir());
        // Twice a clean boot's time: a slower boot is counted, a stuck one is a failure.
        zv::VmOptions options;
        options.home_image = home_;
        if (!vm_->start(options, 120000)) {
            keep_evidence();
            ADD_FAILURE() << vm_->why();
            return -1;
        }
        if (!su_) {
            start_su(recording_su());
            if (HasFatalFailure()) return -1;
        } else if (!su_->command("tty " + vm_->line(2))) {
            ADD_FAILURE() << "the SU did not take its new line";
            return -1;
        }
        if (!serving(5, {"read-holding", "544", "10"}, zv::su_text(3, 544, 10))) {
            keep_evidence();
            return -1;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    }

    // The console, the SU's log and the home disk of a boot that did not
    // serve, kept where ZRN_CUT_EVIDENCE says (the work directory goes).
    void keep_evidence() {
        const char* dir = getenv("ZRN_CUT_EVIDENCE");
        if (dir == nullptr || *dir == '\0') return;
        const std::string to = std::string(dir) + "/boot" + std::to_string(++evidence_);
        zv::run_program({"mkdir", "-p", to});
        zt::write_file(to + "/console.log", vm_->console());
        zv::run_program({"cp", "-a", root_.path("su"), home_, to + "/"});
        printf("evidence kept in %s\n", to.c_str());
    }

    // What the SU made, indexed by text.
    void index_su() {
        const auto all = su_->records();
        for (size_t i = index_.size(); i < all.size(); ++i) index_.emplace(all[i], static_cast<long>(i));
    }

    // The cut itself, at `delay_ms` after the board served, with or without a
    // stick plugged first; then the disk checked and read.
    void cut_at(Cut& c, bool export_cut, int delay_ms, int n) {
        if (export_cut) {
            const std::string stick = root_.path("stick" + std::to_string(n) + ".img");
            if (!zv::make_stick_image(stick) || !vm_->plug("stick", stick)) c.notes += "stick not plugged; ";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        const size_t log_at = su_log().size();
        vm_->power_cut();
        // The SU has read what the line still held once it sees the hang-up:
        // an acknowledgement already on the wire counts, as the SU counts it.
        if (!zt::eventually([&] { return su_log().find("# line hung up", log_at) != std::string::npos; }, 5000))
            c.notes += "the SU saw no hang-up; ";
        const auto [made, fresh] = su_->ring();
        c.acked = made - fresh;
        const int status = su_->archive_status();
        c.when = export_cut ? "export(" + std::to_string(status) + ")" : "records";
        std::string out;
        c.fsck = zv::check_home_image(home_, &out);
        if (c.fsck > 1) c.notes += "e2fsck: " + out + "; ";

        index_su();
        bool found = false;
        const std::string text = zv::home_file(home_, kArchives + "old_zrn_arch") + zv::home_file(home_, kArchives + "zrn_arch", &found);
        if (!found && c.acked > 0) {
            std::string listing;
            zv::run_program({"debugfs", "-R", "ls -l /", home_}, &listing);
            c.notes += "no zrn_arch on the disk:\n" + listing;
        }
        const zt::ArchiveScan s = zt::scan_records(text, index_, kRecordChars);
        c.on_disk = s.in_order;
        c.doubled = s.duplicates;
        // A record torn at the end is what an append cut short leaves; the
        // restarted board must not serve it, which the read below checks.
        c.torn = s.foreign;
        c.lost = static_cast<int>(std::max(0L, c.acked - s.in_order)) + s.gaps;
        if (s.foreign > 0) c.notes += std::to_string(s.foreign) + " foreign records, the first at " + std::to_string(s.first_foreign_at) + "; ";
        if (c.lost > 0) c.notes += "acknowledged " + std::to_string(c.acked) + ", on the disk " + std::to_string(s.in_order) + " in order, " + std::to_string(s.gaps) + " gaps; ";
    }

    // The newest records the board serves through the archive functions are
    // the SU's, whole and in order.
    void check_served(Cut& c) {
        std::istringstream d(scada(5, {"arch-describe", "2"}));
        unsigned blocks = 0, size = 0, record = 0;
        if (!(d >> blocks >> size >> record) || record != kRecordChars) {
            ++c.torn;
            c.notes += "no description of the archive; ";
            return;
        }
        if (size == 0) return;
        const unsigned first = size >= 2 ? size - 2 : 0;
        std::istringstream r(scada(5, {"arch-read", "2", std::to_string(first), std::to_string(size - first),
                                       std::to_string(kRecordChars)}));
        unsigned f = 0, count = 0, length = 0;
        std::string data;
        index_su();
        if (!(r >> f >> count >> length >> data) || data.size() != length || length != count * kRecordChars) {
            ++c.torn;
            c.notes += "archive read not answered whole; ";
            return;
        }
        const zt::ArchiveScan s = zt::scan_records(data, index_, kRecordChars);
        if (s.foreign > 0 || s.torn_tail) {
            ++c.torn;
            c.notes += "served records " + std::to_string(first) + "+" + std::to_string(count) + " are not the SU's: " + data + "; ";
        }
    }

    // `cuts` cuts, half of them during an export, at instants from the seed.
    void run(long cuts) {
        const unsigned seed = static_cast<unsigned>(env_number("ZRN_CUT_SEED", static_cast<long>(time(nullptr))));
        printf("seed %u (ZRN_CUT_SEED=%u replays these instants)\n", seed, seed);
        std::mt19937 rng(seed);
        const long first_ms = boot_and_serve();
        ASSERT_GE(first_ms, 0) << "the first boot did not serve";
        printf("first boot: SCADA answered %ld ms after qemu started\n", first_ms);
        printf("%4s  %-12s %-8s %6s %6s %5s %7s %5s %8s\n", "cut", "when", "e2fsck", "acked", "disk", "lost", "doubled",
               "torn", "serve_ms");
        fflush(stdout);
        int bad = 0;
        long serve_sum = 0, serve_max = 0, served = 0;
        for (long n = 1; n <= cuts; ++n) {
            Cut c;
            const bool export_cut = rng() % 2 == 1;
            // Within a writer run's 10 s of each other, and a little longer
            // for an export to get under way.
            const int delay_ms = static_cast<int>(rng() % (export_cut ? 8000 : 14000)) + 200;
            cut_at(c, export_cut, delay_ms, static_cast<int>(n));
            c.serve_ms = boot_and_serve();
            // The loop-device cuts allow twice a clean start plus 5 s; slower
            // is noted with its evidence, not failed: a host whose cores are
            // shared stalls the emulated board now and then.
            if (c.serve_ms > 2 * first_ms + 5000) {
                c.notes += "slow to serve again; ";
                keep_evidence();
            }
            if (c.serve_ms >= 0) {
                check_served(c);
                serve_sum += c.serve_ms;
                serve_max = std::max(serve_max, c.serve_ms);
                ++served;
            } else {
                c.notes += "not serving again; ";
            }
            printf("%4ld  %-12s %-8s %6ld %6ld %5d %7d %5d %8ld  at %d ms %s\n", n, c.when.c_str(), fsck_word(c.fsck).c_str(),
                   c.acked, c.on_disk, c.lost, c.doubled, c.torn, c.serve_ms, delay_ms, c.notes.c_str());
            fflush(stdout);
            if (!c.clean()) {
                ++bad;
                ADD_FAILURE() << "cut " << n << " (seed " << seed << "): " << c.notes;
                if (c.serve_ms < 0) return;
            }
        }
        printf("cuts %ld, not clean %d; serving again %ld ms on average, %ld ms at most\n", cuts, bad,
               served ? serve_sum / served : -1, serve_max);
        // Serving is not enough: the board takes the SU's records again.
        const long acked = su_->ring().first - su_->ring().second;
        EXPECT_TRUE(zt::eventually([&] { return su_->ring().first - su_->ring().second > acked; }, 40000))
            << "no record taken after the last restart; the SU's archive status " << su_->archive_status();
    }

    std::unordered_map<std::string, long> index_;
    int evidence_ = 0;
};

TEST_F(PowerCuts, WhileRecordsArriveAndDuringAnExport) { run(4); }

class MeasureCutCampaign : public PowerCuts {};

TEST_F(MeasureCutCampaign, Cuts) { run(env_number("ZRN_VM_CUTS", 100)); }

}  // namespace
