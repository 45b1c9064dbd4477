// What an integrator reads of the board without its diagnostics: the system
// log's lines for each change of state (the SU found and lost, each export,
// a stick pulled or refusing to mount, a child process started again, the
// writer's refusals), once per change and never per poll, and the unit's
// status line as the state changes, both against the real binaries with
// sinks bound at $ZRN_ROOT/dev/log and at the notification socket the board
// inherits.
#include "archive_pad.h"
#include "datagram_sink.h"

namespace {

using namespace zf;

class Journal : public ArchivePad {
protected:
    void SetUp() override {
        ArchivePad::SetUp();
        log_ = std::make_unique<zt::DatagramSink>(root_.path("dev/log"));
        notify_ = std::make_unique<zt::DatagramSink>(root_.path("tmp/notify"));
        ASSERT_TRUE(log_->bound() && notify_->bound());
    }
    void start_board(const std::vector<std::string>& su) { start(su, {}, {"NOTIFY_SOCKET=" + notify_->path()}); }

    // The status lines sent so far, in order.
    std::vector<std::string> statuses() { return notify_->with("STATUS="); }
    bool status_shows(const std::string& text, int timeout_ms = 40000) {
        return zt::eventually([&] {
            const auto s = statuses();
            return !s.empty() && s.back().find(text) != std::string::npos;
        }, timeout_ms);
    }
    std::string said() {
        std::string all;
        for (const std::string& d : log_->received()) all += d + "\n";
        for (const std::string& d : statuses()) all += d + "\n";
        return all;
    }

    // Waits until exactly one line holds `text`, then for as long again as
    // that took (at least 3 s) for a second one; the one line, or "" when
    // none or several came.
    std::string said_once(const std::string& text, int timeout_ms) {
        const auto began = std::chrono::steady_clock::now();
        if (!log_->wait_for(text, 1, timeout_ms)) return "";
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        log_->wait_for(text, 2, std::max(3000, static_cast<int>(took.count())));
        const auto lines = log_->with(text);
        return lines.size() == 1 ? lines[0] : "";
    }

    std::unique_ptr<zt::DatagramSink> log_;
    std::unique_ptr<zt::DatagramSink> notify_;
};

// A system-log datagram's priority, facility daemon (3 << 3) included:
// <27> error, <28> warning, <29> notice, <30> info.
constexpr const char* kErr = "<27>";
constexpr const char* kWarning = "<28>";
bool at(const std::string& line, const char* priority) { return line.rfind(priority, 0) == 0; }
// The line at `priority` from the board (after its time stamp) says `text`.
bool says(const std::string& line, const char* priority, const std::string& text) {
    const std::string tail = " zrn_board[";
    const size_t tag = line.find(tail);
    const size_t colon = tag == std::string::npos ? tag : line.find("]: ", tag);
    return at(line, priority) && colon != std::string::npos && line.substr(colon + 3) == text;
}

TEST_F(Journal, SuFoundThenLostIsSaidOnceEachAndTheStatusFollows) {
    start_board(archive_su());
    const std::string found = "SU 7 found: type 3, protocol " + std::to_string(kProtocol);
    ASSERT_TRUE(log_->wait_for(found, 1, 40000)) << said() << diag();
    ASSERT_TRUE(status_shows("SU 7 online, type 3; SCADA 19200 Bd")) << said();
    // Polls go on for seconds: none of them adds a line or a status.
    const size_t polls = su_->requests().size();
    ASSERT_TRUE(zt::eventually([&] { return su_->requests().size() >= polls + 20; }, 30000)) << diag();
    EXPECT_EQ(log_->with("found").size(), 1u) << said();
    const size_t shown = statuses().size();

    ASSERT_TRUE(su_->command("silent"));
    ASSERT_TRUE(log_->wait_for("SU 7 lost after 10 missed polls", 1, 30000)) << said() << diag();
    ASSERT_TRUE(status_shows("SU 7 lost, searching")) << said();
    EXPECT_EQ(log_->with("lost after").size(), 1u) << said();
    EXPECT_EQ(log_->with("found").size(), 1u) << said();
    // Searching (the first statuses), online, lost: each text sent once.
    const auto s = statuses();
    for (size_t k = 1; k < s.size(); ++k) EXPECT_NE(s[k], s[k - 1]) << said();
    EXPECT_NE(s.front().find("searching for the SU"), std::string::npos) << said();
    EXPECT_LE(s.size(), shown + 2) << said();
}

TEST_F(Journal, ExportIsSaidOnceWithItsRecordsBytesAndOutcome) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    std::vector<std::string> more = kFixedClock;
    start_board(archive_su(more));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 40); }, 30000)) << diag();
    ASSERT_TRUE(status_shows("records 40 held; no export")) << said();
    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_TRUE(export_succeeded()) << said() << diag();
    const std::string ok_line = "Export to sdb: CY_VEL02M_05-03-2024_14-07.arh";
    ASSERT_TRUE(log_->wait_for(ok_line, 1, 20000)) << said();
    const auto lines = log_->with("Export to sdb");
    ASSERT_EQ(lines.size(), 1u) << said();
    EXPECT_NE(lines[0].find(", 40 records, "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" bytes written: ok"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].rfind("<29>", 0), 0u) << "facility daemon, notice: " << lines[0];
    ASSERT_TRUE(status_shows(" on sdb: ok")) << said();
}

// A stick pulled out in the middle of its export (a megabyte seeded before
// the start, so that the pull falls inside it).
TEST_F(Journal, StickPulledMidExportIsOneErrorLineNamingThePullAndTheStatusSaysFailed) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    ASSERT_NO_FATAL_FAILURE(start_on_seeded_archive({}, {"NOTIFY_SOCKET=" + notify_->path()}));
    ASSERT_NO_FATAL_FAILURE(plug_mid_export(sticks));
    ASSERT_TRUE(sticks.pull("sdb"));
    ASSERT_TRUE(export_ended()) << joined(id_values(2)) << diag();

    const std::string line = said_once("Export to sdb: ", 20000);
    ASSERT_NE(line, "") << said() << diag();
    EXPECT_TRUE(at(line, kErr)) << line;
    EXPECT_TRUE(line.ends_with(" bytes written: failed (the stick was pulled)")) << line;
    EXPECT_TRUE(zt::eventually([&] {
        const auto s = statuses();
        return !s.empty() && s.back().ends_with(" on sdb: failed (the stick was pulled)");
    }, 20000)) << said();
}

// The poller's archive process killed, then the poller itself: each is
// started again by its parent and said so once, with how it ended.
TEST_F(Journal, KilledPollerAndArchiveProcessAreEachSaidOnceWithTheirSignal) {
    start_board(archive_su());
    ASSERT_TRUE(status_shows("SU 7 online")) << said() << diag();
    const pid_t poller_pid = poller();
    ASSERT_GT(poller_pid, 0);
    std::vector<pid_t> children;
    ASSERT_TRUE(zt::eventually([&] { return (children = children_of(poller_pid)).size() == 1; })) << diag();

    ASSERT_EQ(kill(children[0], SIGKILL), 0);
    const std::string archive_line = said_once("Archive daemon ended", 20000);
    EXPECT_TRUE(says(archive_line, kWarning, "Archive daemon ended (signal 9 (Killed)), started again")) << said() << diag();
    ASSERT_TRUE(zt::eventually([&] {
        const auto now = children_of(poller_pid);
        return now.size() == 1 && now[0] != children[0];
    })) << "a new archive process\n" << diag();

    ASSERT_EQ(kill(poller_pid, SIGKILL), 0);
    const std::string poller_line = said_once("Modbus daemon ended", 20000);
    EXPECT_TRUE(says(poller_line, kWarning, "Modbus daemon ended (signal 9 (Killed)), started again")) << said() << diag();
    ASSERT_TRUE(zt::eventually([&] {
        const pid_t p = poller();
        return p > 0 && p != poller_pid;
    })) << diag();
    // The new poller's archive process is its own start, not a restart, and
    // the archive process the old poller left ends with it unsaid.
    ASSERT_TRUE(zt::eventually([&] { return count_of(out(), "Archive daemon started") >= 3; }, 20000)) << diag();
    EXPECT_EQ(log_->with("Archive daemon ended").size(), 1u) << said();
    EXPECT_EQ(log_->with("Modbus daemon ended").size(), 1u) << said();
}

// The archive writer's refusal of a count it does not trust: once in the
// journal, as a warning, however many runs meet it.
TEST_F(Journal, WriterRefusalOfAnAbsurdCountIsOneWarning) {
    start_board(plain_su({"--capacity", "1000", "--records", "20"}));
    ASSERT_TRUE(zt::eventually([&] { return su_->ring() == std::pair<long, long>{20, 0}; }, 40000)) << diag();
    const size_t acks = id_values(3).size();
    ASSERT_TRUE(su_->command("newcount 65535"));
    const std::string why = "SU reports 65535 new records but holds 20: at most 20 are new";
    ASSERT_TRUE(log_->wait_for(why, 1, 40000)) << said() << diag();
    ASSERT_TRUE(zt::eventually([&] { return id_values(3).size() >= acks + 3; }, 40000)) << "three runs met the count\n"
                                                                                       << diag();
    const auto lines = log_->with(why);
    ASSERT_EQ(lines.size(), 1u) << said();
    EXPECT_TRUE(at(lines[0], kWarning)) << lines[0];
}

TEST_F(Journal, StickThatWillNotMountIsOneErrorLineAndNoExport) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    start_board(archive_su());
    ASSERT_TRUE(wait_out("Archive daemon started", 40000)) << diag();
    ASSERT_TRUE(sticks.refuse_mount("sdb"));
    ASSERT_TRUE(sticks.plug("sdb"));
    const std::string line = said_once("not mounted after", 40000);
    EXPECT_TRUE(says(line, kErr, "Stick sdb not mounted after 11 attempts: no export")) << said() << diag();
    EXPECT_EQ(count_of(out(), "sdb mounting error."), 11) << diag();
    EXPECT_TRUE(log_->with("Export to").empty()) << said();
    EXPECT_TRUE(status_shows("; no export")) << said();
}

// A minute of steady polling (with a minute step of the board's, its
// heartbeat, between two looks) adds no line to the journal and no status,
// and nothing the board sends at the default level is below notice.
TEST_F(Journal, SteadyPollingAddsNothingForAMinute) {
    start_board(archive_su());
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 40); }, 30000)) << diag();
    ASSERT_TRUE(status_shows("SU 7 online, type 3; SCADA 19200 Bd; records 40 held; no export")) << said();
    heartbeats();
    const size_t lines = log_->received().size(), shown = statuses().size();
    const int polls = answered_polls();
    const auto minute = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t beats = 0;
    ASSERT_TRUE(zt::eventually([&] {
        beats += heartbeats().size();
        return beats >= 1 && std::chrono::steady_clock::now() >= minute;
    }, 100000)) << beats << " heartbeats\n" << diag();
    EXPECT_GE(answered_polls(), polls + 100) << "polling went on\n" << diag();
    EXPECT_EQ(log_->received().size(), lines) << said();
    EXPECT_EQ(statuses().size(), shown) << said();
    for (const std::string& d : log_->received()) {
        const int priority = d.size() > 3 && d[0] == '<' ? std::atoi(d.c_str() + 1) & 7 : -1;
        EXPECT_TRUE(priority >= 0 && priority <= 5) << d;
    }
}

}  // namespace
