// What an integrator reads of the board without its diagnostics: the system
// log's lines for each change of state (the SU found and lost, each export),
// once per change and never per poll, and the unit's status line as the
// state changes, both against the real binaries with sinks bound at
// $ZRN_ROOT/dev/log and at the notification socket the board inherits.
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

    std::unique_ptr<zt::DatagramSink> log_;
    std::unique_ptr<zt::DatagramSink> notify_;
};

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

}  // namespace
