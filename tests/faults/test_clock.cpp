// What reaches `date`: never a clock the SU got wrong or a date file's text
// that reads as an option, and never more than once a minute, backing off,
// when setting the clock does not bring it to the SU's.
#include <algorithm>

#include "calendar.h"
#include "pad.h"

namespace {

using namespace zf;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 30;  // a simulated minute every two seconds

// The first few calls, for a failure message.
std::string joined(const std::vector<std::string>& lines) {
    std::string s = std::to_string(lines.size()) + " calls:\n";
    for (size_t k = 0; k < lines.size() && k < 8; ++k) s += "  date " + lines[k] + "\n";
    return s;
}

class DateCalls : public Pad {
protected:
    // Waits until the board has run `n` more minute steps (one heartbeat each).
    bool minutes_pass(int n) const {
        int beats = 0;
        return zt::eventually([&] {
            beats += static_cast<int>(heartbeats().size());
            return beats >= n;
        }, 30000);
    }
};

TEST_F(DateCalls, SuClockWordsThatAreNoDateNeverReachDate) {
    // 12:30 on day 15 of month 0 of 2013; then day 0 of March.
    start({"--address", "7", "--type", "3", "--reg", "5=13", "--reg", "6=0x000F", "--reg", "7=12", "--reg", "8=0x1E00"},
          fast_clock(kRate));
    ASSERT_TRUE(minutes_pass(1)) << diag();
    for (const int month_day : {0x000F, 0x0300}) {
        SCOPED_TRACE("month and day word " + std::to_string(month_day));
        ASSERT_TRUE(su_->command("set 6 " + std::to_string(month_day)));
        ASSERT_TRUE(minutes_pass(3)) << diag();
        EXPECT_TRUE(root_.calls("date").empty()) << joined(root_.calls("date"));
    }
}

// A `date` that fails, or one that succeeds but leaves the clock where it was:
// the SU's clock stays five days away.
class DateThatDoesNotHelp : public DateCalls, public ::testing::WithParamInterface<int> {};

TEST_P(DateThatDoesNotHelp, IsAskedAtMostOnceAMinuteWithTheWaitDoubling) {
    root_.add_standin("date", GetParam());
    start({"--address", "7", "--type", "3", "--clock-offset", "-432000"}, fast_clock(kRate));
    ASSERT_TRUE(zt::eventually([&] { return !root_.calls("date").empty(); }, 30000)) << diag();
    const auto first = Clock::now();
    auto simulated = [&] { return std::chrono::duration<double>(Clock::now() - first).count() * kRate; };
    std::vector<double> at{0};  // simulated seconds since the first call
    zt::eventually([&] {
        for (size_t n = root_.calls("date").size(); at.size() < n;) at.push_back(simulated());
        return simulated() > 600;
    }, 60000);
    while (!at.empty() && at.back() > 600) at.pop_back();

    EXPECT_GE(at.size(), 2u) << "asked again while the clocks stay apart";
    EXPECT_LE(at.size(), 4u) << joined(root_.calls("date"));
    double shortest = 600;
    bool growing = true;
    std::string gaps;
    for (size_t k = 1; k < at.size(); ++k) {
        const double gap = at[k] - at[k - 1];
        shortest = std::min(shortest, gap);
        growing = growing && (k < 2 || gap > at[k - 1] - at[k - 2]);
        gaps += " " + std::to_string(static_cast<int>(gap));
    }
    EXPECT_GE(shortest, 50) << "simulated seconds between calls:" << gaps;
    EXPECT_TRUE(growing) << "simulated seconds between calls:" << gaps;
}

INSTANTIATE_TEST_SUITE_P(Faults, DateThatDoesNotHelp, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& case_info) {
                             return case_info.param != 0 ? std::string("Failing") : std::string("SucceedingWithoutEffect");
                         });

TEST_F(DateCalls, DateFileLineThatReadsAsAnOptionNeverReachesDate) {
    zt::write_file(root_.app() + "SETTINGS/current_time", "-f/etc/shadow\n");
    // A board clock stuck in December 1999: not trusted, so the date file is read.
    start({"--address", "7", "--type", "3"}, {}, fast_clock(0.000001, 946000000));
    const std::string wrong = "Wrong date in 'current_time': -f/etc/shadow";
    EXPECT_TRUE(wait_out(wrong)) << diag();
    ASSERT_TRUE(zt::eventually([&] { return !root_.calls("date").empty(); }));
    const auto calls = root_.calls("date");
    EXPECT_EQ(calls.front(), "030303032013.03") << "the fallback date instead";
    for (const auto& c : calls) EXPECT_EQ(c.find("shadow"), std::string::npos) << c;
    // The log of a clock before 2000 is named as of 2000.
    EXPECT_TRUE(zt::eventually([&] {
        std::string logs;
        for (const auto& e : fs::directory_iterator(root_.app() + "SYS_LOGS"))
            if (e.path().extension() == ".log") logs += zt::read_file(e.path());
        return logs.find(wrong) != std::string::npos;
    })) << "logged";
}

}  // namespace

namespace {

using zt::utc;

// An SU whose clock reads past a 32-bit clock's end, or the last minute of
// the century. The board asks `date` for the SU's time as for any other.
class FarClock : public DateCalls, public ::testing::WithParamInterface<time_t> {};

TEST_P(FarClock, TheBoardAsksForTheSusDate) {
    const long long offset = static_cast<long long>(GetParam() - time(nullptr));
    start({"--address", "7", "--type", "3", "--clock-offset", std::to_string(offset)}, {"TZ=UTC"});
    ASSERT_TRUE(zt::eventually([&] { return !root_.calls("date").empty(); }, 30000)) << diag();
    const std::string arg = root_.calls("date").front();
    // MMDDhhmm20YY.ss, read back as a time.
    int mo = 0, d = 0, h = 0, mi = 0, y = 0, s = 0;
    ASSERT_EQ(sscanf(arg.c_str(), "%2d%2d%2d%2d%4d.%2d", &mo, &d, &h, &mi, &y, &s), 6) << arg;
    const long long asked = static_cast<long long>(utc(y, mo, d, h, mi, s));
    const long long su_now = static_cast<long long>(time(nullptr)) + offset;
    EXPECT_LE(su_now - asked, 30) << arg;
    EXPECT_GE(su_now - asked, 0) << arg;
}

// The same SU with the board's clock where `date` would have put it: no date
// is asked for, the log is named by the SU's month, the minute step comes
// once a simulated minute with its heartbeat, and over the turn of the
// century the log moves to the new month's file. Nothing wraps to 1901.
TEST_P(FarClock, TheBoardRunsOnItsTime) {
    const time_t start_at = GetParam();
    const time_t now = time(nullptr);
    const std::string offset = std::to_string(static_cast<long long>(start_at - now));
    std::vector<std::string> env = fast_clock(kRate, now);
    env.push_back("TZ=UTC");
    start({"--address", "7", "--type", "3", "--clock-offset", offset}, env, {"ZRN_CLOCK_OFFSET=" + offset});
    tm first{};
    gmtime_r(&start_at, &first);
    char name[32];
    snprintf(name, sizeof name, "cs%02d%02d.log", first.tm_year % 100, first.tm_mon + 1);
    const std::string logs = root_.app() + "SYS_LOGS/";
    ASSERT_TRUE(zt::eventually([&] { return zt::exists(logs + name); }, 15000)) << name << "\n" << diag();
    const std::string year = " " + std::to_string(first.tm_year + 1900) + "\n";
    EXPECT_TRUE(zt::eventually([&] { return zt::read_file(logs + name).find(year) != std::string::npos; }))
        << "its start line is of" << year << zt::read_file(logs + name);

    // Four minute steps, with a heartbeat each; two simulated minutes take the
    // 2099 start over the turn of the century.
    std::vector<int> beats;
    const auto from = Clock::now();
    ASSERT_TRUE(zt::eventually([&] {
        for (int b : heartbeats()) beats.push_back(b);
        return beats.size() >= 5;
    }, 60000)) << beats.size() << " heartbeats\n" << diag();
    const double minutes = std::chrono::duration<double>(Clock::now() - from).count() * kRate / 60;
    EXPECT_GE(minutes, 3) << "a minute step more often than once a simulated minute";
    EXPECT_LE(minutes, 8) << "minute steps missed";
    EXPECT_NE(beats.front(), beats.back()) << "the board gets data: its activity counter moves";
    EXPECT_TRUE(root_.calls("date").empty()) << joined(root_.calls("date"));

    if (first.tm_year + 1900 == 2099 && first.tm_mon == 11 && first.tm_mday == 31) {
        EXPECT_TRUE(zt::eventually([&] { return zt::exists(logs + "cs0001.log"); })) << diag();
        // December's log is kept, set aside compressed once January's has begun.
        EXPECT_TRUE(zt::eventually([&] { return zt::exists(logs + "cs9912.gz") || zt::exists(logs + "cs9912.log"); }));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FarClock,
                         ::testing::Values(utc(2040, 6, 15, 12, 0, 0), utc(2099, 12, 31, 23, 59, 0)),
                         [](const ::testing::TestParamInfo<time_t>& c) {
                             tm when{};
                             gmtime_r(&c.param, &when);
                             return "Year" + std::to_string(when.tm_year + 1900);
                         });

}  // namespace
