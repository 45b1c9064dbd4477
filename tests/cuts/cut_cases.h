// The named points at which the power is cut, and one cut at a point from
// start to finish: the pad laid out for it, the board brought to the point,
// the cut, the checks of the flash, the restart and the checks after it.
// The CI cuts and the campaign both run these.
#pragma once

#include <glob.h>

#include <fstream>

#include "cut_pad.h"
#include "settings_defaults.h"

namespace zc {

enum class Layout {
    Records,   // records made, appended, acknowledged
    Rotation,  // zrn_arch three records short of full: the next append rotates
    Fast,      // a new fast archive with the next records
    FastMoving,  // ... and the SU's fast archive changes again while it is fetched
    Export,    // a stick plugged in
    LogAside,  // the current log full: the next minute sets it aside
    Settings,  // the settings file of unit 0 rewritten round after round
    Reboot,    // the SU's line dead at the start: the board asks for a reboot
};

struct CutCase {
    const char* name;
    const char* point;  // ZRN_CUT_AT
    Layout setup;
};

inline void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name << " (" << c.point << ")"; }

// Run 1 of the writer takes the SU's first five records: a point counted "2"
// on zrn_arch is the append of the records made after the board came up.
inline const std::vector<CutCase>& named_points() {
    static const std::vector<CutCase> cases{
        {"AppendWrittenNotSynced", "fsync:ARCHIVES/zrn_arch:2", Layout::Records},
        {"AppendOnFlashNotAcknowledged", "fsync:ARCHIVES/zrn_arch:2:after", Layout::Records},
        {"AppendTornOnFlash", "write:ARCHIVES/zrn_arch:2:half+sync", Layout::Records},
        {"RotationRenamed", "rename:ARCHIVES/old_zrn_arch:1:after+sync", Layout::Rotation},
        {"RotationBeforeTheNewGeneration", "fsync:ARCHIVES/zrn_arch:2", Layout::Rotation},
        {"FastArchiveHalfFetched", "write:ARCHIVES/tmp_fast_arch:9:half+sync", Layout::Fast},
        {"FastArchiveReplaced", "rename:ARCHIVES/fast_arch:2:before+sync", Layout::Fast},
        {"FastArchiveChangedWhileFetched", "write:ARCHIVES/tmp_fast_arch:9", Layout::FastMoving},
        {"SettingsCreatedHalf", "fclose:SETTINGS/settings0:1:half+sync", Layout::Settings},
        {"SettingsTempNotSynced", "fsync:SETTINGS/temp_settings0:2", Layout::Settings},
        {"SettingsRenamed", "rename:SETTINGS/settings0:2:after", Layout::Settings},
        {"ExportHalfWritten", "write:.arh:3:half+sync", Layout::Export},
        {"LogSetAsideLinked", "link:.log:1:after+sync", Layout::LogAside},
        {"LogCompressedNotRemoved", "link:.gz:1:after+sync", Layout::LogAside},
        {"RebootRecordHalfWritten", "write:reboot_record.new:1:half+sync", Layout::Reboot},
        {"RebootRecordRenamed", "rename:reboot_record:1:after", Layout::Reboot},
    };
    return cases;
}

class CutRun : public CutPad {
protected:
    // ------------------------------------------------------------ seeds

    // The SU for a setup: records made before it started, how many the
    // board already holds (seeded on flash), its capacity.
    void lay_out(Layout setup) {
        if (setup == Layout::Settings) return;
        if (setup == Layout::Rotation) {
            // 49,230 records of 104 characters: 5,119,920 bytes, 80 short of
            // the rotation. The SU made them (and three more) and was told
            // they were taken; they are on flash as the board left them.
            constexpr long kHeld = 49230;
            start_su(kHeld + 3, 50000, kHeld);
            if (HasFatalFailure()) return;
            zt::write_file(root_.app() + "ARCHIVES/zrn_arch", su_->records_text(0, kHeld));
            zt::write_file(root_.app() + "ARCHIVES/record_len", std::to_string(kR) + "\n");
            ASSERT_EQ(fs::file_size(root_.app() + "ARCHIVES/zrn_arch"), kHeld * kRecordChars);
        } else {
            start_su(5);
            if (HasFatalFailure()) return;
        }
        if (setup == Layout::LogAside) {
            std::string seed;
            for (long i = 0; seed.size() < 5120000; ++i) seed += "seed line " + std::to_string(i) + " of the full log\n";
            zt::write_file(log_path(), seed);
            ASSERT_EQ(fs::file_size(log_path()), seed.size());
            seed_log_ = seed;
        }
        if (setup == Layout::Reboot) {
            // The line comes back for the restart (see run_case).
            su_line_ = fs::read_symlink(root_.path("dev/ttyS2"));
            fs::remove(root_.path("dev/ttyS2"));
            fs::create_symlink("/dev/null", root_.path("dev/ttyS2"));
        }
        if (setup == Layout::Export) {
            sticks_ = std::make_unique<zt::UsbSticks>(root_);
            ASSERT_TRUE(sticks_->ok());
        }
        flash_->settle();
    }

    // ------------------------------------------------------------ to the point

    // Brings the board (or the settings writer) to the point; the pid that
    // stopped there, or -1.
    pid_t reach(const CutCase& c) {
        if (c.setup == Layout::Settings) {
            board_ = std::make_unique<zt::Process>(
                std::string(ZRN_BIN_DIR) + "/zrn_settings_cycle", std::vector<std::string>{root_.app()}, root_.app(),
                root_.dir(),
                std::vector<std::string>{"LD_PRELOAD=" + std::string(ZRN_BIN_DIR) + "/libzrn_cutpoint.so",
                                         "ZRN_CUT_REPORT=" + report_, std::string("ZRN_CUT_AT=") + c.point});
            return stopped_at_point(20000);
        }
        start_board(c.point);
        // A point in the first writer run may come before the board serves:
        // the restart is then held to a bound of its own.
        clean_ms_ = until_serving();
        switch (c.setup) {
            case Layout::Records:
            case Layout::Rotation: make_records(3); break;
            case Layout::Fast:
            case Layout::FastMoving:
                // The first fast archive is fetched with the first records;
                // a new one with the next.
                if (!zt::eventually([&] { return arch("fast_arch") == su_->fast_text(); }, 30000)) return -1;
                su_command("fastbump");
                make_records(1);
                break;
            case Layout::Export:
                if (clean_ms_ < 0 || !caught_up()) return -1;
                sticks_->plug("sdb");
                break;
            case Layout::LogAside:
            case Layout::Reboot:
            case Layout::Settings: break;
        }
        const pid_t stopped = stopped_at_point(60000);
        if (c.setup == Layout::FastMoving && stopped > 0) {
            // Found by a cut at a random instant: the SU's fast archive
            // changed in the middle of a fetch, and what stood on flash
            // after the cut was half of one and half of the other. Here it
            // changes while the fetch is held; the fetch goes on, the
            // writer's run ends (two polls answered after it), and the
            // power is cut after that.
            su_command("fastbump");
            const size_t from = su_->requests().size();
            kill(stopped, SIGCONT);
            if (!zt::eventually([&] {
                    int polls = 0;
                    const auto all = su_->requests();
                    for (size_t i = from; i < all.size(); ++i) polls += all[i].bytes.size() > 1 && all[i].bytes[1] == 0x15 && all[i].answered();
                    return polls >= 2;
                }, 20000))
                return -1;
        }
        return stopped;
    }

    // ------------------------------------------------------------ one cut

    Findings run_case(const CutCase& c) {
        Findings f;
        f.point = c.name;
        lay_out(c.setup);
        if (HasFatalFailure()) return f;
        const pid_t stopped = reach(c);
        f.reached = stopped > 0;
        if (!f.reached) {
            f.note(std::string("the point ") + c.point + " was not reached\n" + diag());
            return f;
        }
        if (c.setup == Layout::Settings) {
            settings_cut(f);
            return f;
        }
        const long exports_before = exports_ended();
        if (c.setup == Layout::LogAside) check_logs(f, "after the cut");
        if (c.setup == Layout::Reboot) {
            fs::remove(root_.path("dev/ttyS2"));
            fs::create_symlink(su_line_, root_.path("dev/ttyS2"));
        }
        cut_and_restart(f);
        if (c.setup == Layout::Export) check_export(f, exports_before);
        if (c.setup == Layout::LogAside) {
            check_logs(f, "after the restart");
            check_logs_set_aside_once(f);
        }
        return f;
    }

    // ------------------------------------------------------------ settings

    void settings_cut(Findings& f) {
        const std::string said = board_->out();
        kill(-board_->pid(), SIGKILL);
        const CutResult r = flash_->cut();
        board_.reset();
        f.fsck = r.fsck_status;
        if (!r.ok) {
            f.restart_failed = 1;
            f.note("flash did not come back: " + r.why);
            return;
        }
        const std::string path = root_.app() + "SETTINGS/settings0";
        // The last round the writer finished is on flash, or a later one.
        long finished = 0;
        for (size_t at = said.find("round "); at != std::string::npos; at = said.find("round ", at + 1))
            finished = std::max(finished, std::atol(said.c_str() + at + 6));
        const long round = settings_round(zt::read_file(path));
        // Missing or empty (the file is made before its lines are) counts as
        // no file: the next use fills it with the defaults.
        if (round == -2 || (finished > 0 && round < finished)) {
            ++f.files_not_whole;
            f.note("settings0 after the cut (round " + std::to_string(finished) + " written):\n" + zt::read_file(path));
        }
        // Started again, the writer reads and rewrites the file whole.
        zt::Process again(std::string(ZRN_BIN_DIR) + "/zrn_settings_cycle", {root_.app(), "1"}, root_.app(), root_.dir());
        if (again.wait_exit(20000) != 0 || again.out().find("round 1 written\n") == std::string::npos) {
            f.restart_failed = 1;
            f.note("the settings writer after the cut: " + again.out() + again.err());
        }
        if (settings_round(zt::read_file(path)) != 1) {
            ++f.files_not_whole;
            f.note("settings0 after a write that followed the cut:\n" + zt::read_file(path));
        }
        f.acked_at_cut = f.on_flash = f.after_restart = f.made = 0;
    }

    // The round a settings file holds: 0 for the 71 default lines, n when all
    // 71 registers hold n in order, -1 for none (missing or empty), -2 for
    // anything else.
    static long settings_round(const std::string& text) {
        if (text.empty()) return -1;
        const std::string defaults = zt::default_settings_lines();
        if (text == defaults) return 0;
        const size_t dash = text.find('-');
        const long n = dash == std::string::npos ? -1 : std::atol(text.c_str() + dash + 1);
        std::string whole;
        for (int i = 0; i <= 70; ++i) whole += std::to_string(i) + "-" + std::to_string(n) + "\n";
        return n > 0 && text == whole ? n : -2;
    }

    // ------------------------------------------------------------ export

    // The values the board wrote into the SU's export status (word 2), in order.
    std::vector<unsigned> export_statuses() const {
        std::vector<unsigned> out;
        for (const auto& r : su_->requests())
            if (r.answered() && r.bytes.size() == 8 && r.bytes[1] == 0x16 && r.bytes[3] == 2)
                out.push_back(static_cast<unsigned>(r.bytes[4] << 8 | r.bytes[5]));
        return out;
    }
    long exports_ended() const { return static_cast<long>(export_statuses().size()); }

    // The restarted board takes a stick that was plugged in when it started
    // for one it found there, as at any start: the technician plugs it in
    // again. The export then holds only the SU's records, whole, in order.
    void check_export(Findings& f, long before) {
        sticks_->pull("sdb");
        if (!sticks_->scans_seen(3, 20000)) f.note("the board did not look for sticks");
        sticks_->plug("sdb");
        // An export accepted (101) after the cut and ended (102) without a
        // failure (104) between.
        const auto exported = [&] {
            const auto s = export_statuses();
            for (size_t i = static_cast<size_t>(before); i < s.size(); ++i) {
                if (s[i] != 101) continue;
                for (size_t k = i + 1; k < s.size() && s[k] != 101; ++k) {
                    if (s[k] == 104) break;
                    if (s[k] == 102) return true;
                }
            }
            return false;
        };
        if (!zt::eventually(exported, 60000)) {
            ++f.restart_failed;
            std::string told;
            for (unsigned v : export_statuses()) told += std::to_string(v) + " ";
            f.note("no whole export after the restart; export statuses from the start: " + told + "(the cut after " +
                   std::to_string(before) + ")\n" + zt::read_file(root_.path("calls/mount")) + zt::read_file(root_.path("calls/umount")));
            return;
        }
        glob_t g{};
        std::string newest;
        time_t newest_at = 0;
        if (glob(root_.path("usb/sdb/VEL/*/*/*.arh").c_str(), 0, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; ++i) {
                struct stat st {};
                if (stat(g.gl_pathv[i], &st) == 0 && st.st_mtime >= newest_at) {
                    newest_at = st.st_mtime;
                    newest = g.gl_pathv[i];
                }
            }
        }
        globfree(&g);
        const std::string text = zt::read_file(newest);
        // Header line, settings text and ".:", then the records up to the
        // next mark.
        const size_t settings_end = text.find(".:");
        const size_t records_end = settings_end == std::string::npos ? std::string::npos : text.find('.', settings_end + 2);
        if (records_end == std::string::npos) {
            ++f.torn;
            f.note("export " + newest + " has no records section");
            return;
        }
        const std::string records = text.substr(settings_end + 2, records_end - settings_end - 2);
        const size_t first = records.size() >= kRecordChars ? static_cast<size_t>(
                                 index_.count(records.substr(0, kRecordChars)) ? index_.at(records.substr(0, kRecordChars)) : 0)
                                                            : 0;
        const size_t n = records.size() / kRecordChars;
        if (records.size() % kRecordChars != 0 || records != su_->records_text(first, first + n)) {
            ++f.torn;
            f.note("export records are not the SU's whole records in order (" + std::to_string(records.size()) + " characters)");
        }
    }

    // ------------------------------------------------------------ logs

    // Every compressed log is a whole gzip file, and the full log's content
    // is still there, in a log or an archive of one.
    void check_logs(Findings& f, const std::string& when) {
        if (seed_holders(f, when).empty()) {
            ++f.files_not_whole;
            f.note(when + ": the full log's content is gone");
        }
    }
    // The files holding the full log's lines from its first to its last, by name.
    std::vector<std::string> seed_holders(Findings& f, const std::string& when) {
        std::vector<std::string> holders;
        const std::string seed_end = "seed line " + std::to_string(seed_lines() - 1) + " of the full log\n";
        for (const auto& e : fs::directory_iterator(root_.app() + "SYS_LOGS")) {
            const std::string name = e.path().filename().string();
            std::string content = zt::read_file(e.path().string());
            if (name.size() > 3 && name.substr(name.size() - 3) == ".gz") {
                const std::string out = root_.path("gunzip.out");
                if (run_quietly({"sh", "-c", "gzip -dc \"$0\" > \"$1\"", e.path().string(), out}, flash_->log()) != 0) {
                    ++f.files_not_whole;
                    f.note(when + ": " + name + " is no whole gzip file");
                    continue;
                }
                content = zt::read_file(out);
            }
            if (content.rfind(seed_log_.substr(0, 64), 0) == 0 && content.find(seed_end) != std::string::npos)
                holders.push_back(name);
        }
        return holders;
    }

    // The restarted board sets its log aside again once it is full, and
    // compresses every log set aside: the full log's lines then stand in one
    // archive, never two.
    void check_logs_set_aside_once(Findings& f) {
        const std::string current = log_path();
        {
            std::ofstream more(current, std::ios::app);
            for (long i = 0; i < 200000; ++i) more << "filler line " << i << " after the restart\n";
        }
        const auto settled = [&] {
            std::error_code gone;  // between a set-aside and the new file
            const auto size = fs::file_size(current, gone);
            if (gone || size >= 5120000) return false;
            for (const auto& e : fs::directory_iterator(root_.app() + "SYS_LOGS")) {
                const std::string name = e.path().filename().string();
                if (e.path() != fs::path(current) && name.find(".gz") == std::string::npos) return false;
            }
            return true;
        };
        if (!zt::eventually(settled, 150000)) {
            ++f.files_not_whole;
            f.note("the restarted board never set its full log aside and compressed it\n" + diag());
            return;
        }
        const std::vector<std::string> holders = seed_holders(f, "after the set-aside");
        if (holders.size() != 1) {
            ++f.duplicates;
            std::string names;
            for (const auto& h : holders) names += " " + h;
            f.note("the full log's lines are held by " + std::to_string(holders.size()) + " files:" + names);
        }
    }

    long seed_lines() const { return static_cast<long>(std::count(seed_log_.begin(), seed_log_.end(), '\n')); }

    std::unique_ptr<zt::UsbSticks> sticks_;
    fs::path su_line_;
    std::string seed_log_;
};

inline std::string describe_findings(const Findings& f) {
    std::ostringstream s;
    s << f.point << ": acknowledged at the cut " << f.acked_at_cut << ", on flash " << f.on_flash << ", after the restart "
      << f.after_restart << " of " << f.made << "; duplicates " << f.duplicates << ", torn " << f.torn << ", lost " << f.lost
      << ", files not whole " << f.files_not_whole << ", restarts failed " << f.restart_failed << ", e2fsck " << f.fsck
      << ", start " << f.clean_ms << " ms clean, " << f.restart_ms << " ms after the cut\n"
      << f.notes;
    return s.str();
}

}  // namespace zc
