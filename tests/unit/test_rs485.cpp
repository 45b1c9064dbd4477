#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/reboot_policy.h"
#include "base/serial_line.h"
#include "pty.h"
#include "rtu/crc16.h"
#include "rtu/reception.h"
#include "unit_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Crc16, KnownValues) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(CRC16(digits, 9), 0x4B37);
    const uint8_t req[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    // The CRC goes on the wire low byte first, so 0xCDC5 appears in the frame as C5 CD. Running
    // the CRC on over those two bytes brings it to 0, which is how a complete frame is recognised;
    // with no bytes at all the starting value 0xFFFF comes back.
    EXPECT_EQ(CRC16(req, 6), 0xCDC5);
    EXPECT_EQ(CRC16(req, 8), 0);
    EXPECT_EQ(CRC16(req, 0), 0xFFFF);
    // The two lookup tables are the CRC's own: entry i is what one byte i ^ 0xFF
    // does to the starting value.
    auto arrcrch = [](int i) {
        // The starting value is 0xFFFF, so the byte i ^ 0xFF selects entry i. For i = 1 the byte
        // is 0xFE and the CRC is 0x00FF ^ 0xC0C1 = 0xC03E: the low byte 0x3E ^ 0xFF gives 0xC1,
        // and the high byte is 0xC0 as it stands.
        const uint8_t b = static_cast<uint8_t>(i ^ 0xFF);
        return (CRC16(&b, 1) & 0xFF) ^ 0xFF;
    };
    auto arrcrcl = [](int i) {
        const uint8_t b = static_cast<uint8_t>(i ^ 0xFF);
        return CRC16(&b, 1) >> 8;
    };
    EXPECT_EQ(arrcrch(0), 0x00);
    EXPECT_EQ(arrcrch(1), 0xC1);
    EXPECT_EQ(arrcrch(2), 0x81);
    EXPECT_EQ(arrcrch(3), 0x40);
    EXPECT_EQ(arrcrcl(1), 0xC0);
    EXPECT_EQ(arrcrcl(2), 0xC1);
    EXPECT_EQ(arrcrcl(3), 0x01);
}

TEST(Crc16, TablesAgreeWithBitwiseCrcOnEveryPrefix) {
    Bytes data(300);
    // The factor 37 is odd, so the first 256 values are all different and every possible byte
    // value passes through the tables.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    for (size_t n = 0; n <= data.size(); ++n) {
        Bytes prefix(data.begin(), data.begin() + static_cast<long>(n));
        const Bytes framed = zt::with_crc(prefix);
        // with_crc appends the low byte at n and the high byte at n + 1, so they are put together
        // in that order before the comparison.
        const uint16_t bitwise = static_cast<uint16_t>(framed[n] | framed[n + 1] << 8);
        ASSERT_EQ(CRC16(data.data(), static_cast<int32_t>(n)), bitwise) << n;
        ASSERT_EQ(CRC16(framed.data(), static_cast<int32_t>(framed.size())), 0) << n;
    }
}

// The device line of the unit root, played by a pseudo-terminal, with a port
// lock of our own.
class DeviceLine : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = &zt::unit_root();
        line_ = std::make_unique<zt::Pty>(root_->path("dev/ttyS2"));
        ASSERT_EQ(sem_init(&lock_, 0, 1), 0);
        // The code under test reaches the lock through this global pointer. The semaphore starts
        // at 1, meaning free, so a value of 0 later on shows that it is held.
        sem = &lock_;
        rs485_error_type = 0;
        work_mode = 0;
    }
    void TearDown() override {
        // The pointer is cleared before the semaphore it refers to is destroyed, so it never
        // points at a dead lock.
        sem = nullptr;
        sem_destroy(&lock_);
        line_.reset();
        unlink(root_->path("dev/ttyS2").c_str());
    }
    int lock_value() {
        int v = -1;
        sem_getvalue(&lock_, &v);
        return v;
    }
    // F_GETFD fails with EBADF when the number belongs to no open descriptor. errno is read only
    // after the call has failed, so an old value cannot mislead.
    static bool is_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

    // One whole transaction; `answer` runs on the far end once the request is seen.
    // With `judged`, the reply is waited for as this request's.
    template <typename Answer>
    int transact(const Bytes& request, Answer answer, Bytes* seen = nullptr, bool judged = false) {
        const int32_t len = static_cast<int32_t>(request.size());
        const int fd = send_to_device_rs485_1(request.data(), &len, 5);
        EXPECT_GE(fd, 0);
        if (fd < 0) return -1;
        EXPECT_EQ(lock_value(), 0) << "lock must be held until the reply is in";
        const Bytes got = line_->receive(30, 1000);
        if (seen != nullptr) *seen = got;
        // Reception starts by flushing the input: answer only once it is listening,
        // as a real SU does after the request has crossed the wire.
        std::thread far([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            answer();
        });
        const int n = judged ? response_from_device(reply_, fd, request) : response_from_device(reply_, fd);
        far.join();
        EXPECT_TRUE(is_closed(fd));
        EXPECT_EQ(lock_value(), 1);
        return n;
    }

    zt::SimRoot* root_ = nullptr;
    std::unique_ptr<zt::Pty> line_;
    sem_t lock_{};
    ReplyBuf reply_{};
};

const Bytes kRequest = zt::with_crc({0x07, 0x03, 0x00, 0x00, 0x00, 0x02});
const Bytes kReply = zt::with_crc({0x07, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78});

TEST_F(DeviceLine, RequestSentAndReplyInThreePiecesAccepted) {
    Bytes seen;
    const int n = transact(
        kRequest,
        [&] {
            // Cuts the 9-byte reply into bytes 0-2, 3-5 and 6-8. The 50 ms pauses stay below the
            // 200 ms read timeout, so a pause must not end the reception.
            const size_t cut[] = {0, 3, 6, kReply.size()};
            for (int i = 0; i < 3; ++i) {
                if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                line_->send(Bytes(kReply.begin() + static_cast<long>(cut[i]), kReply.begin() + static_cast<long>(cut[i + 1])));
            }
        },
        &seen);
    EXPECT_EQ(seen, kRequest);
    ASSERT_EQ(n, static_cast<int>(kReply.size()));
    EXPECT_TRUE(std::equal(kReply.begin(), kReply.end(), reply_.begin()));
    EXPECT_EQ(reply_[kReply.size()], 0) << "the rest of the buffer is cleared";
}

TEST_F(DeviceLine, StrayByteAfterTheFrameIsRejectedAfterSilence) {
    Bytes with_stray = kReply;
    // Not 0x00: a zero byte after a complete frame leaves the residue at zero.
    with_stray.push_back(0x5A);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(transact(kRequest, [&] { line_->send(with_stray); }), 0);
    // The tenth byte makes the residue non-zero, so the frame is not taken as complete and
    // reception goes on until a read times out. That timeout is VTIME = 2, in tenths of a second,
    // hence at least 200 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
}

TEST_F(DeviceLine, ExceptionReplyIsReturnedLikeAnyOther) {
    const Bytes exc = zt::with_crc({0x07, 0x83, 0x02});
    // Three bytes and the CRC make 5: the exception is reported by its length and not turned into
    // an error here.
    EXPECT_EQ(transact(kRequest, [&] { line_->send(exc); }), 5);
}

// Waiting for its own request's reply, the line steps over what other
// requests' replies (another address, another function) bring, and hands the
// caller whatever the SU asked sends for that function, form unjudged. When
// no answer of the form asked came, a frame still on its way is read off the
// line before the lock goes, and never meets the next request.
TEST_F(DeviceLine, WaitForTheRequestsReplyStepsOverOthersAndLeavesTheLineQuiet) {
    const Bytes other_address = zt::with_crc({0x08, 0x03, 0x04, 1, 2, 3, 4});
    const Bytes other_function = zt::with_crc({0x07, 0x04, 0x04, 1, 2, 3, 4});
    const Bytes other_exception = zt::with_crc({0x07, 0x84, 0x04});
    const Bytes wrong_count = zt::with_crc({0x07, 0x03, 0x02, 9, 9});
    const Bytes refused = zt::with_crc({0x07, 0x83, 0x02});
    struct Case {
        const char* name;
        std::vector<Bytes> frames;  // sent 50 ms apart
        Bytes want;                 // what the wait returns; empty: nothing
    };
    const Case cases[] = {
        {"another address's reply, then the answer", {other_address, kReply}, kReply},
        {"another function's reply, then the answer", {other_function, kReply}, kReply},
        {"another function's exception, then the answer", {other_exception, kReply}, kReply},
        {"only another request's reply", {other_address}, {}},
        {"the exception asked", {refused}, refused},
        {"the wrong count, then the answer: the first is the SU's", {wrong_count, kReply}, wrong_count},
    };
    for (const Case& c : cases) {
        const int n = transact(
            kRequest,
            [&] {
                for (size_t i = 0; i < c.frames.size(); ++i) {
                    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    line_->send(c.frames[i]);
                }
            },
            nullptr, true);
        ASSERT_EQ(n, static_cast<int>(c.want.size())) << c.name;
        EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), reply_.begin())) << c.name;
        int left = -1;
        ASSERT_EQ(ioctl(line_->held_slave(), FIONREAD, &left), 0);
        const bool answered = c.want == kReply || c.want == refused;
        // Past a reply of the form asked the rest is the next request's
        // flush; short of one, nothing may be left.
        if (!answered) {
            EXPECT_EQ(left, 0) << c.name << ": bytes left on the line for the next request";
        }
    }
}

// A frame of `total` bytes, CRC included, none of whose shorter prefixes
// already shows a zero residue.
Bytes long_reply(size_t total) {
    // A prefix with a zero residue could pass for a whole frame if a read happened to end there,
    // so another seed is tried until there is none. The full frame is left out of the check
    // because its residue is zero by design. total must be at least 2, to leave room for the CRC.
    for (uint8_t seed = 0;; ++seed) {
        Bytes body(total - 2);
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13 + seed);
        const Bytes f = zt::with_crc(body);
        bool early = false;
        for (size_t n = 1; n < f.size() && !early; ++n) early = CRC16(f.data(), static_cast<int32_t>(n)) == 0;
        if (!early) return f;
    }
}

TEST_F(DeviceLine, LongestReplyAcceptedOneMoreAbandoned) {
    const Bytes r1023 = long_reply(1023);
    EXPECT_EQ(transact(kRequest, [&] { line_->send(r1023); }), 1023);
    EXPECT_TRUE(std::equal(r1023.begin(), r1023.end(), reply_.begin()));

    work_mode = 1;
    testing::internal::CaptureStdout();
    const Bytes r1024 = long_reply(1024);
    // The CRC of this frame is good, so its length alone makes the result 0. Diagnostic mode is on
    // to show that it is reported in the same way as silence.
    EXPECT_EQ(transact(kRequest, [&] { line_->send(r1024); }), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("NO ANSVER\n"), std::string::npos);
}

TEST_F(DeviceLine, SilenceGivesNoAnswerOnlyInDiagnosticMode) {
    for (uint32_t mode : {0u, 1u}) {
        work_mode = mode;
        testing::internal::CaptureStdout();
        EXPECT_EQ(transact(kRequest, [] {}), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("NO ANSVER") != std::string::npos, mode == 1) << out;
    }
}

TEST_F(DeviceLine, OldInputIsFlushedBeforeTheRequestLeaves) {
    // Bytes sitting on the line from before must not be taken as the reply.
    line_->send(kReply);
    // Gives the old bytes time to reach the input queue, so that there is something to flush. Were
    // they kept, the transaction would return 9 instead of 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(transact(kRequest, [] {}), 0);
}

TEST(LineSettings, OnlyTheListedBitsChange) {
    termios tio{};
    tio.c_cflag = PARENB | PARODD | CSTOPB | CRTSCTS | CS7 | HUPCL;
    tio.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_iflag = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | INPCK | IXOFF;
    tio.c_cc[VMIN] = 5;
    tio.c_cc[VTIME] = 0;
    apply_line_settings(tio, B9600);
    // The speed bits are part of c_cflag on Linux and are masked out here; the speed is checked
    // separately below. CS7 has to be replaced by CS8, while CREAD and CLOCAL are added.
    EXPECT_EQ(tio.c_cflag & ~CBAUD, static_cast<tcflag_t>(PARENB | PARODD | CSTOPB | CRTSCTS | CS8 | HUPCL | CREAD | CLOCAL));
    EXPECT_EQ(tio.c_lflag, static_cast<tcflag_t>(IEXTEN));
    EXPECT_EQ(tio.c_oflag, static_cast<tcflag_t>(ONLCR));
    EXPECT_EQ(tio.c_iflag, static_cast<tcflag_t>(INPCK | IXOFF));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B9600));
    // With VMIN 0 and VTIME 2 a read returns as soon as a byte is there, or with 0 after 0.2 s of
    // silence.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 2);
}

// A pseudo-terminal forces 8 bits without parity itself, so on the real line
// the stop bits and the flow-control bit stand in for "left as found".
TEST_F(DeviceLine, LineSettingsOnTheLineAndTheSpeedTable) {
    termios tio{};
    tcgetattr(line_->held_slave(), &tio);
    tio.c_cflag |= CSTOPB | CRTSCTS;
    tio.c_lflag |= ICANON | ECHO;
    // Set through the slave descriptor that the test side holds, so the code finds these settings
    // when it opens the same terminal.
    tcsetattr(line_->held_slave(), TCSANOW, &tio);

    const int32_t len = static_cast<int32_t>(kRequest.size());
    struct Case {
        int index;
        speed_t speed;
    };
    // Indexes 7, 0xFFFF and -1 lie outside the speed table and must give the default of 57600.
    for (const Case& c : {Case{0, B1200}, Case{3, B9600}, Case{5, B57600}, Case{6, B115200}, Case{7, B57600},
                          Case{0xFFFF, B57600}, Case{-1, B57600}}) {
        const int fd = send_to_device_rs485_1(kRequest.data(), &len, c.index);
        ASSERT_GE(fd, 0);
        termios now{};
        tcgetattr(line_->held_slave(), &now);
        EXPECT_EQ(cfgetospeed(&now), c.speed) << c.index;
        EXPECT_EQ(cfgetispeed(&now), c.speed) << c.index;
        EXPECT_TRUE(now.c_cflag & CSTOPB);
        EXPECT_TRUE(now.c_cflag & CRTSCTS);
        EXPECT_EQ(now.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_TRUE(now.c_cflag & CREAD);
        EXPECT_TRUE(now.c_cflag & CLOCAL);
        EXPECT_FALSE(now.c_lflag & (ICANON | ECHO | ECHOE | ISIG));
        EXPECT_FALSE(now.c_oflag & OPOST);
        EXPECT_FALSE(now.c_iflag & (IXON | ICRNL));
        EXPECT_EQ(now.c_cc[VMIN], 0);
        EXPECT_EQ(now.c_cc[VTIME], 2);
        // No answer is sent, so this runs into the timeout; it is needed to close the descriptor
        // and free the lock before the next case. The receive after it takes the unread request
        // off the line.
        response_from_device(reply_, fd);
        line_->receive(10, 200);
    }
}

TEST_F(DeviceLine, ScadaLineDefaultsTo19200) {
    zt::Pty scada(root_->path("dev/ttyS1"));
    // Index 7 gives 19200 here but 57600 on the device line: the two lines have different
    // defaults.
    for (auto [index, speed] : {std::pair{5, B57600}, std::pair{7, B19200}, std::pair{0xFFFF, B19200}, std::pair{4, B19200},
                                std::pair{1, B2400}}) {
        const int fd = init_ttyS1(index);
        ASSERT_GE(fd, 0);
        termios now{};
        tcgetattr(fd, &now);
        EXPECT_EQ(cfgetospeed(&now), speed) << index;
        EXPECT_EQ(now.c_cc[VTIME], 2);
        // With O_NONBLOCK set a read on an idle line would return at once and VTIME would have no
        // effect.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads must block under the line timing";
        close(fd);
    }
    EXPECT_EQ(lock_value(), 1) << "opening the SCADA line takes no lock";
    unlink(root_->path("dev/ttyS1").c_str());
}

TEST_F(DeviceLine, FailuresReleaseTheLockAndSayWhy) {
    const int32_t len = static_cast<int32_t>(kRequest.size());
    struct Case {
        const char* target;  // what dev/ttyS2 points to; nullptr: nothing there
        int error_type;
        const char* message;
    };
    // /dev/null opens but is not a terminal, so setting up the line fails (type 2); with no link
    // the open itself fails (type 1).
    for (const Case& c : {Case{"/dev/null", 2, "Error init RS-485: "}, Case{nullptr, 1, "Error opening /dev/ttyS2: "}}) {
        const std::string link = root_->path("dev/ttyS2");
        unlink(link.c_str());
        if (c.target != nullptr) {
            ASSERT_EQ(symlink(c.target, link.c_str()), 0);
        }
        // dup returns the lowest free descriptor number. If the failed call left one open, the
        // second dup would give a higher number than this.
        const int probe = dup(0);
        close(probe);
        testing::internal::CaptureStderr();
        EXPECT_EQ(send_to_device_rs485_1(kRequest.data(), &len, 5), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(rs485_error_type, c.error_type);
        EXPECT_EQ(lock_value(), 1);
        // Nothing left open: the next descriptor is the same one as before.
        const int again = dup(0);
        EXPECT_EQ(again, probe);
        close(again);
    }
    unlink(root_->path("dev/ttyS1").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(init_ttyS1(5), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error opening /dev/ttyS1: "), std::string::npos);
    EXPECT_NE(err.find("Error init RS-485: "), std::string::npos);
}

// The configuration file's device and direction for the device line, on a
// pseudo-terminal and on a device that refuses RS-485 mode as a UART
// driver without it would. A built-in direction keeps the simulation
// root's leniency for pseudo-terminals; one the file names is obeyed.
TEST_F(DeviceLine, DirectionAsTheFileSaysIt) {
    const int32_t len = static_cast<int32_t>(kRequest.size());
    struct Case {
        const char* direction;  // nullptr: the key is absent
        const char* target;     // what dev/rs485a points to; nullptr: the pseudo-terminal
        bool usable;
        const char* said;  // on standard error, once for two transactions; nullptr: nothing
    };
    const Case cases[] = {
        {nullptr, nullptr, true, nullptr},
        {"rs485", nullptr, false, "Error init RS-485: "},
        {"rs485-if-supported", nullptr, true, "The device line "},
        {"none", nullptr, true, nullptr},
        {nullptr, "/dev/null", false, "Error init RS-485: "},
        {"rs485-if-supported", "/dev/null", true, "The device line "},
        {"none", "/dev/null", true, nullptr},
    };
    const std::string link = root_->path("dev/rs485a");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.direction ? c.direction : "(built in)") + " on " + (c.target ? c.target : "pty"));
        unlink(link.c_str());
        ASSERT_EQ(symlink(c.target ? c.target : line_->slave_name().c_str(), link.c_str()), 0);
        std::string text = "device_line = /dev/rs485a\n";
        if (c.direction != nullptr) text += std::string("device_direction = ") + c.direction + "\n";
        const conf::Loaded l = conf::parse(text);
        ASSERT_TRUE(l.problems.empty());
        set_serial_lines(l.config);
        rs485_error_type = 0;
        rs485_error_detail.clear();
        testing::internal::CaptureStderr();
        for (int k = 0; k < 2; ++k) {
            const int fd = send_to_device_rs485_1(kRequest.data(), &len, 5);
            EXPECT_EQ(fd >= 0, c.usable);
            if (fd >= 0) response_from_device(reply_, fd);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(lock_value(), 1);
        if (c.said == nullptr) {
            EXPECT_EQ(err, "");
        } else {
            const size_t at = err.find(c.said);
            EXPECT_NE(at, std::string::npos) << err;
            // A refusal taken is said once per process; one that fails the
            // line is said at each transaction, as before.
            EXPECT_EQ(err.find(c.said, at + 1) != std::string::npos, !c.usable) << err;
        }
        if (c.usable) {
            EXPECT_EQ(rs485_error_type, 0);
            if (c.target == nullptr) {
                EXPECT_EQ(line_->receive(50, 500).size(), 2 * kRequest.size());
            }
        } else {
            EXPECT_EQ(rs485_error_type, 2);
            // The system's own text: the kernel says ENOTTY, an emulator that
            // does not know the request ENOSYS.
            EXPECT_EQ(rs485_error_detail.rfind(link + " refuses RS-485 mode: ", 0), 0u) << rs485_error_detail;
            EXPECT_GT(rs485_error_detail.size(), link.size() + 22) << rs485_error_detail;
        }
    }
    set_serial_lines(conf::Config{});
    unlink(link.c_str());
}

TEST(SerialRefusal, AcceptedOnlyForPseudoTerminalsUnderARoot) {
    zt::unit_root();
    zt::Pty pty;
    const int devnull = open("/dev/null", O_RDWR);
    // Both conditions count: the descriptor must be a pseudo-terminal and the error must be
    // ENOTTY. The other two checks break one condition each.
    EXPECT_TRUE(plat::rs485_refusal_accepted(pty.held_slave(), ENOTTY));
    EXPECT_FALSE(plat::rs485_refusal_accepted(pty.held_slave(), EIO));
    EXPECT_FALSE(plat::rs485_refusal_accepted(devnull, ENOTTY));
    close(devnull);
}

}  // namespace
