// The export to a stick, end to end on the real binaries: every section of
// the export file and the progress the SU is told, a stick pulled out early
// or late, an SU whose archive the board cannot copy whole, and the board or
// its archive process killed in the middle of an export. A stick carrying a
// FIFO under the export file's name, a wall clock running fast under an
// export, and a stick that will not mount: a healthy export must end as a
// success, polling must go on, and the next insertion of a stick must get its
// export.
#include <algorithm>
#include <array>

#include "archive_pad.h"

namespace {

using namespace zf;

bool gone(pid_t pid) {
    const char state = zf::proc_stat(pid).state;
    return state == 0 || state == 'Z' || state == 'X';
}

// Regular export files anywhere on a stick's content.
int exports_on(const std::string& content) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(content, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().extension() == ".arh" && regular(it->path().string())) ++n;
    return n;
}

// A type-2 SU with five records of kR registers waiting in a ring of 60;
// `more` options follow.
std::vector<std::string> five_record_su(const std::vector<std::string>& more = {}) {
    std::vector<std::string> a{"--record-len", std::to_string(kR), "--capacity", "60", "--records", "5"};
    a.insert(a.end(), more.begin(), more.end());
    return online_su(a);
}

class Export : public ArchivePad {
protected:
    // About 1 MB of seeded records (an export of some seconds) and the SU's
    // 40, the board started, stick sdb plugged and its export under way; the
    // poller's and the archive process's pids.
    void export_under_way(zt::UsbSticks& sticks, const std::vector<std::string>& more, pid_t& poller_pid,
                          pid_t& archive_pid) {
        ASSERT_NO_FATAL_FAILURE(start_on_seeded_archive(more));
        poller_pid = poller();
        ASSERT_GT(poller_pid, 0);
        std::vector<pid_t> children;
        ASSERT_TRUE(zt::eventually([&] { return (children = children_of(poller_pid)).size() == 1; })) << diag();
        archive_pid = children[0];
        ASSERT_NO_FATAL_FAILURE(plug_mid_export(sticks));
    }

    // Status words the board wrote into the SU, in order.
    std::vector<unsigned> statuses() const { return id_values(2); }
    bool mid_export() const {
        return zt::eventually([&] {
            const int s = su_->archive_status();
            return s >= 3 && s <= 90;
        }, 40000);
    }
    // A seeded archive, the board started, the stick sdb plugged and its export under way.
    void export_running(zt::UsbSticks& sticks, size_t seeded, const std::vector<std::string>& env = {}) {
        seed("zrn_arch", zf::seed_records(seeded, kR));
        start(five_record_su(), env);
        ASSERT_TRUE(wait_out("Archive daemon started", 40000)) << diag();
        ASSERT_TRUE(zt::eventually([&] { return answered_polls() >= 2; }, 40000)) << diag();
        ASSERT_TRUE(sticks.plug("sdb"));
        ASSERT_TRUE(mid_export()) << joined(statuses()) << diag();
    }
};

TEST_F(Export, ExportToAStickHoldsEverySectionAndTheSuSeesTheProgress) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    std::vector<std::string> more = kFixedClock;
    more.insert(more.end(), {"--end-hold", "2"});
    start(archive_su(more));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 40); }, 30000)) << diag();
    ASSERT_TRUE(zt::eventually([&] { return arch("fast_arch") == su_->fast_text(); }));
    ASSERT_TRUE(sticks.plug("sdb"));

    ASSERT_TRUE(export_succeeded()) << joined(id_values(2)) << diag();
    const auto status = id_values(2);
    EXPECT_TRUE(rising_progress(status, {102})) << joined(status);
    EXPECT_EQ(status[status.size() - 2], 100u) << joined(status);

    const std::string got = export_text(export_of(*su_, 40));
    EXPECT_TRUE(export_sections(got, *su_, 40)) << export_file() << "\n" << stick_listing();

    // The SU takes its final status back; the board then polls again.
    const size_t ended = id_writes(2).back().first;
    EXPECT_TRUE(zt::eventually([&] { return su_->archive_status() == 0; }, 10000));
    EXPECT_TRUE(zt::eventually([&] { return polls_after(ended) >= 3; }, 30000)) << diag();
    EXPECT_EQ(id_values(2), status) << "the board writes no status of its own after the end";
}

TEST_F(Export, StickPulledMidExportFailsTheExportAndPollingResumes) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    ASSERT_NO_FATAL_FAILURE(start_on_seeded_archive());
    ASSERT_NO_FATAL_FAILURE(plug_mid_export(sticks));
    ASSERT_TRUE(sticks.pull("sdb"));
    ASSERT_TRUE(export_ended()) << joined(id_values(2)) << diag();
    const auto status = id_values(2);
    EXPECT_TRUE(rising_progress(status, {104, 102})) << joined(status);
    EXPECT_LT(status[status.size() - 3], 100u) << "the export did not get to its end";

    // Ten seconds after the end the board drops its own status and polls
    // again; the SU keeps the 102 it was told, no 0 is written to it.
    const size_t ended = id_writes(2).back().first;
    EXPECT_TRUE(zt::eventually([&] { return polls_after(ended) >= 3; }, 30000)) << diag();
    EXPECT_EQ(su_->archive_status(), 102);
    EXPECT_EQ(id_values(2), status);
}

// ------------------------------------------------ what the board cannot copy whole

TEST_F(Export, ThousandSettingsRegistersAreExportedWholeAndServedAsAdvertised) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    start(plain_su({"--settings-len", "1000"}));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 3); }, 30000)) << diag();
    // Function 50 advertises what function 52 serves: all but the last 20.
    ASSERT_TRUE(zt::eventually([&] { return describe(1) == Description{4, 980, 4}; }, 10000));
    EXPECT_EQ(read_block(1, 950, 30), settings_text(980).substr(4 * 950));
    EXPECT_TRUE(read_refused(1, 979, 2));

    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_TRUE(export_succeeded()) << joined(id_values(2)) << diag();
    EXPECT_TRUE(rising_progress(id_values(2), {100, 102})) << joined(id_values(2));
    const std::string want = header_line() + settings_text(1000) + ".:" + su_->records_text(0, 3) + "..";
    const std::string got = export_text(want);
    EXPECT_TRUE(got == want) << got.size() << " bytes in " << export_file() << "\n" << stick_listing();
}

struct Unfit {
    const char* name;
    std::vector<std::string> su;
    const char* why;
};

class ExportUnfit : public Export, public ::testing::WithParamInterface<Unfit> {};

// Settings longer than the board carries, or records longer than the archive
// takes: the board serves what it holds, keeps the records it cannot copy
// with the SU, and refuses the export with the reason rather than call a
// file without them complete.
TEST_P(ExportUnfit, ExportIsRefusedWithTheReasonAndNothingIsServedThatIsNotHeld) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    const Unfit& c = GetParam();
    start(plain_su(c.su));
    ASSERT_TRUE(zt::eventually([&] { return writer_runs(*su_) >= 3; }, 40000)) << diag();
    const auto n = static_cast<unsigned>(std::stoul(c.su[1]));
    const bool long_settings = std::string(c.su[0]) == "--settings-len";
    const unsigned served = long_settings ? 1000 : kN - 20;
    EXPECT_EQ(describe(1), (Description{4, served, 4}));
    EXPECT_EQ(read_block(1, served - 10, 10), settings_text(served).substr(4 * (served - 10)));
    EXPECT_TRUE(read_refused(1, served, 1));
    if (!long_settings) {
        EXPECT_EQ(count_of(out(), c.why), 1) << "said once while the length stays";
        EXPECT_TRUE(id_values(3).empty()) << "nothing acknowledged: " << joined(id_values(3));
        EXPECT_FALSE(zt::exists(root_.app() + "ARCHIVES/zrn_arch"));
        EXPECT_EQ(describe(2), (Description{4, 0, 4 * n}));
    }

    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_TRUE(export_ended()) << joined(id_values(2)) << diag();
    EXPECT_EQ(id_values(2), (std::vector<unsigned>{101, 104, 102}));
    const std::string refused = std::string("Export refused. ") + c.why + "\n";
    EXPECT_NE(out().find(refused), std::string::npos) << diag();
    EXPECT_NE(log().find(std::string("Export refused. ") + c.why), std::string::npos) << log();
    EXPECT_FALSE(zt::exists(root_.path("usb/sdb/VEL"))) << "nothing written onto the stick";
}

INSTANTIATE_TEST_SUITE_P(
    Export, ExportUnfit,
    ::testing::Values(Unfit{"Settings1100", {"--settings-len", "1100"},
                            "Settings of 1100 registers cannot be copied whole: the board carries at most 1000"},
                      Unfit{"Records300", {"--record-len", "300"},
                            "Records of 300 registers cannot be copied: the archive takes at most 255"}),
    [](const ::testing::TestParamInfo<Unfit>& i) { return std::string(i.param.name); });

// ------------------------------------------------ sticks and processes out of turn

// A stick plugged while the board still looks for its SU: the archive
// process asks for the export before the poller can read the request, and
// the poller, with no settings read yet, says no long after the archive
// process stopped waiting for an answer. The stick is asked for again, as
// for a denial in time, and exported once the settings are in.
TEST_F(Export, StickPluggedBeforeTheSuIsFoundIsExportedOnceTheSettingsAreRead) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    start(plain_su({}));
    ASSERT_TRUE(wait_out("Archive daemon started...\n")) << diag();
    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_TRUE(wait_out("USB was mounted\n")) << diag();
    ASSERT_EQ(out().find("device found"), std::string::npos) << "the SU was found before the request: " << diag();

    ASSERT_TRUE(export_succeeded()) << joined(id_values(2)) << diag();
    EXPECT_TRUE(rising_progress(id_values(2), {100, 102})) << joined(id_values(2));
    const std::string want = header_line() + settings_text(kN) + ".:" + su_->records_text(0, 3) + "..";
    EXPECT_EQ(export_text(want), want) << stick_listing();
}

// The board killed while its archive process writes onto a stick: the poller
// and the archive process end with it, nobody is left behind polling or
// holding the stick.
TEST_F(Export, BoardKilledMidExportTakesItsPollerAndArchiveProcessWithIt) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    pid_t poller_pid = -1, archive_pid = -1;
    ASSERT_NO_FATAL_FAILURE(export_under_way(sticks, {}, poller_pid, archive_pid));

    ASSERT_EQ(kill(board_->pid(), SIGKILL), 0);
    EXPECT_TRUE(zt::eventually([&] { return gone(poller_pid); }, 10000)) << "the poller ended with the board";
    EXPECT_TRUE(zt::eventually([&] { return gone(archive_pid); }, 10000))
        << "the archive process ended with its poller";
}

// Entries of a directory; 0 for one that is not there.
size_t entries(const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// The stick asked for is pulled out, and unmounted, before the poller's
// confirmation reaches the archive process, while a second stick is in. The
// poller is held stopped from the mount to the unmount, so the confirmation
// comes late every time. The export fails as any failed export does, and
// nothing lands in the board's own /mnt/tmp, on flash.
TEST_F(Export, StickPulledBeforeItsExportFailsTheExportAndNothingLandsOnFlash) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    ASSERT_TRUE(sticks.plug("sdc"));  // present from the start: known, never served
    std::vector<std::string> more = kFixedClock;
    more.insert(more.end(), {"--end-hold", "2"});
    start(archive_su(more));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 40); }, 30000)) << diag();
    ASSERT_TRUE(wait_out("Archive daemon started..."));
    const pid_t poller_pid = poller();
    ASSERT_GT(poller_pid, 0);
    ASSERT_EQ(kill(poller_pid, SIGSTOP), 0);
    ASSERT_TRUE(stopped(poller_pid));

    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_TRUE(zt::eventually([&] { return sticks.mounted() == "sdb"; }, 10000)) << diag();
    ASSERT_TRUE(sticks.pull("sdb"));
    ASSERT_TRUE(zt::eventually([&] { return sticks.mounts().empty(); }, 10000)) << diag();
    ASSERT_EQ(root_.calls("umount").size(), 1u);
    ASSERT_EQ(kill(poller_pid, SIGCONT), 0);

    ASSERT_TRUE(export_ended()) << joined(id_values(2)) << diag();
    EXPECT_EQ(id_values(2), (std::vector<unsigned>{101, 104, 102})) << joined(id_values(2));
    EXPECT_EQ(entries(root_.path("mnt/tmp")), 0u) << "written on the board's flash";
    EXPECT_TRUE(sticks.mounts().empty());
    EXPECT_EQ(entries(sticks.content("sdb")), 0u);
    EXPECT_FALSE(zt::exists(sticks.content("sdc"))) << "the stick present from the start was never mounted";
}

// The archive process killed in the middle of an export leaves its stick
// mounted. The poller fails that export and starts a new archive process,
// which unmounts what the mount table shows before anything else: the next
// stick is mounted on the board's directory, never over the old mount.
TEST_F(Export, ArchiveProcessKilledMidExportIsFollowedByOneThatUnmountsFirst) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    pid_t poller_pid = -1, archive_pid = -1;
    ASSERT_NO_FATAL_FAILURE(export_under_way(sticks, kFixedClock, poller_pid, archive_pid));
    ASSERT_EQ(sticks.mounts(), std::vector<std::string>{"sdb"});

    const size_t at_kill = out().size();
    ASSERT_EQ(kill(archive_pid, SIGKILL), 0);
    ASSERT_TRUE(zt::eventually([&] { return zt::count_of(out(), "Archive daemon started...") == 2; }, 60000))
        << diag();
    const std::string umount = "Command:  umount " + root_.path("mnt/tmp");
    EXPECT_EQ(zt::count_of(out().substr(at_kill), umount), 1) << out().substr(at_kill);
    EXPECT_TRUE(sticks.mounts().empty()) << "the old mount is off";
    EXPECT_EQ(entries(root_.path("mnt/tmp")), 0u);
    // The export cut short is told as any failed export.
    const std::vector<unsigned> told = id_values(2);
    ASSERT_GE(told.size(), 2u);
    EXPECT_EQ(std::vector<unsigned>(told.end() - 2, told.end()), (std::vector<unsigned>{104, 102})) << joined(told);

    // The next stick: mounted on the board's directory alone, exported, released.
    ASSERT_TRUE(sticks.plug("sdc"));
    ASSERT_TRUE(zt::eventually([&] { return sticks.mounted() == "sdc"; }, 10000)) << diag();
    EXPECT_EQ(sticks.mounts(), std::vector<std::string>{"sdc"}) << "never two mounts on mnt/tmp";
    ASSERT_TRUE(zt::eventually([&] {
        const auto s = id_values(2);
        return s.size() > told.size() && s.back() == 102;
    }, 40000)) << joined(id_values(2)) << diag();
    const std::string after = out().substr(at_kill);
    const size_t mount_sdc = after.find("Command:  mount -t auto " + root_.path("dev/sdc"));
    ASSERT_NE(mount_sdc, std::string::npos) << after;
    EXPECT_LT(after.find(umount), mount_sdc) << "unmounted before the next mount";
    char name[64];
    snprintf(name, sizeof name, "/VEL/KYCT_%u/CKB_%u/CY_VEL02M_05-03-2024_14-07.arh", kWellPad, kWell);
    // The unmount after the last status moves the content back in two steps.
    EXPECT_TRUE(zt::eventually([&] { return zt::exists(sticks.content("sdc") + name); }, 10000)) << diag();

    // Still in, sdc is mounted again (not served again). sdb, in since before
    // this archive process began and never mounted by it, is pulled: sdc stays.
    ASSERT_TRUE(zt::eventually([&] { return sticks.mounts() == std::vector<std::string>{"sdc"}; }, 10000)) << diag();
    const size_t umounts = root_.calls("umount").size();
    ASSERT_TRUE(sticks.pull("sdb"));
    ASSERT_TRUE(sticks.scans_seen(3, 10000)) << diag();
    EXPECT_EQ(root_.calls("umount").size(), umounts) << "no unmount for a stick never mounted";
    EXPECT_EQ(sticks.mounts(), std::vector<std::string>{"sdc"});
    ASSERT_TRUE(sticks.pull("sdc"));
    ASSERT_TRUE(zt::eventually([&] { return sticks.mounts().empty(); }, 10000)) << diag();
    EXPECT_EQ(entries(root_.path("mnt/tmp")), 0u) << "nothing on flash";
}

// ------------------------------------------------ the stick and the clock against the export

// The SU's clock held still, so that the export file's name is known: type 2,
// 21 March 2024, 10:30, well pad 31, well 5.
std::vector<std::string> clock_held_su() {
    return thirteen_register_su({"--records", "3", "--reg", "5=24", "--reg", "6=0x0315", "--reg", "7=10", "--reg",
                                 "8=0x1E00", "--well-pad", "31", "--well", "5"});
}
constexpr const char* kExportDir = "VEL/KYCT_31/CKB_5";
constexpr const char* kExportName = "CY_VEL06M_21-03-2024_10-30.arh";

// A FIFO the stick carries under the export file's name has no reader: an
// open that waits for one holds the archive process for good, and no stick
// is ever served again.
TEST_F(Export, FifoAtTheExportFileNameDoesNotEndExportsToLaterSticks) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    ASSERT_TRUE(sticks.plug("sdb"));
    const std::string planted_dir = sticks.content("sdb") + "/" + kExportDir;
    fs::create_directories(planted_dir);
    const std::string fifo = planted_dir + "/" + kExportName;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(sticks.pull("sdb"));

    start(clock_held_su());
    ASSERT_TRUE(wait_out("Archive daemon started", 40000)) << diag();
    ASSERT_TRUE(zt::eventually([&] { return holds(0, 3); }, 40000)) << "records stored before the stick\n" << diag();
    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_TRUE(zt::eventually([&] { return su_->archive_status() > 0; }, 40000))
        << "an export began on the first stick\n" << diag();
    ASSERT_TRUE(sticks.pull("sdb"));
    ASSERT_TRUE(sticks.plug("sdc"));
    EXPECT_TRUE(zt::eventually([&] { return exports_on(sticks.content("sdc")) == 1; }, 150000))
        << "the second stick got its export file\n" << diag();
}

// A wall clock that runs ahead (set forward by SCADA, or simply fast) under a
// healthy export: the archive process answers as often as ever, so the export
// must end as a success, not be declared failed on the wall clock's word.
TEST_F(Export, ClockRunningAheadDoesNotFailAHealthyExport) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    export_running(sticks, 2000, fast_clock(15));
    ASSERT_TRUE(zt::eventually([&] {
        const auto s = statuses();
        return !s.empty() && s.back() == 102;
    }, 90000)) << joined(statuses()) << "\n" << diag();
    const auto s = statuses();
    EXPECT_EQ(std::count(s.begin(), s.end(), 104u), 0) << "statuses the SU saw: " << joined(s);
    // The unmount after the last status moves the stick's content back in two
    // steps; between them the content is nowhere.
    EXPECT_TRUE(zt::eventually([&] { return exports_on(sticks.content("sdb")) == 1; }, 10000)) << stick_listing();
}

// A stick that will not mount is tried eleven times and then let be; polling
// goes on all the while, and the same stick made mountable and plugged again
// is served.
TEST_F(Export, StickThatWillNotMountIsTriedElevenTimesAndPollingGoesOn) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    start(five_record_su());
    ASSERT_TRUE(wait_out("Archive daemon started", 40000)) << diag();
    ASSERT_TRUE(sticks.refuse_mount("sdb"));
    ASSERT_TRUE(sticks.plug("sdb"));
    const auto errors = [&] { return count_of(out(), "sdb mounting error."); };
    ASSERT_TRUE(zt::eventually([&] { return errors() >= 11; }, 40000)) << diag();
    const int polls = answered_polls();
    EXPECT_TRUE(zt::eventually([&] { return answered_polls() > polls + 3; }, 30000)) << diag();
    EXPECT_EQ(errors(), 11) << "no more attempts on the same insertion";
    // Pulled out, the stick is let go without an unmount: it was never mounted.
    const int releases = count_of(out(), "Command:  umount");
    ASSERT_TRUE(sticks.pull("sdb"));
    ASSERT_TRUE(sticks.mountable("sdb"));
    ASSERT_TRUE(sticks.scans_seen(3, 10000)) << diag();
    EXPECT_EQ(count_of(out(), "Command:  umount"), releases) << "no unmount for a stick that was never mounted";
    EXPECT_EQ(root_.calls("umount").size(), static_cast<size_t>(releases));
    ASSERT_TRUE(sticks.plug("sdb"));
    EXPECT_TRUE(zt::eventually([&] { return exports_on(sticks.content("sdb")) == 1; }, 90000))
        << joined(statuses()) << "\n" << diag();
}

}  // namespace
