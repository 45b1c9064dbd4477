// Requests as a slow or noisy SCADA line delivers them: one byte per
// character time, after a short burst of noise and a silent gap, or with a
// byte of noise behind them. And frames too short to be Modbus requests:
// three bytes whose CRC happens to check (an address byte and two bytes that
// close the CRC over it) are what line noise can make at any moment: the
// board must take them as noise and keep the bus quiet, addressed to it or
// broadcast.
#include <functional>

#include "pad.h"

namespace {

using namespace zf;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

struct Speed {
    int index;  // identification register 0 of the SU
    speed_t termios;
    long char_us;  // one character of 10 bits
};
const Speed kSpeeds[] = {{0, B1200, 8333}, {3, B9600, 1042}};

const std::vector<std::string> kSu = online_su();
const Words kServed = su_values(3, 544, 2);

class ScadaFraming : public Pad {
protected:
    // Writes the bytes with `gap_us` from the start of one to the next (the
    // master side of a pseudo-terminal has no baud rate of its own); false
    // when this machine let a gap grow past 3 character times.
    bool paced(const Bytes& bytes, long gap_us, long char_us) const {
        auto due = Clock::now();
        auto last = due;
        bool even = true;
        for (size_t i = 0; i < bytes.size(); ++i) {
            while (Clock::now() < due) {
            }
            const auto now = Clock::now();
            if (i > 0 && std::chrono::duration_cast<microseconds>(now - last).count() > 3 * char_us) even = false;
            last = now;
            EXPECT_EQ(write(scada_->master(), &bytes[i], 1), 1);
            due += microseconds(gap_us);
        }
        return even;
    }

    // Plays `send` as a master asks again and again: how many of four
    // evenly paced attempts brought `reply`. An attempt this machine could
    // not pace evenly does not count either way.
    int answered(const std::function<bool()>& send, const Bytes& reply) const {
        int evenly = 0, good = 0;
        // A loaded machine often fails to pace a request evenly: ask on until
        // four attempts were, rather than judge the board on fewer.
        for (int attempts = 0; evenly < 4 && attempts < 30; ++attempts) {
            drain_scada();
            const bool even = send();
            const bool got = scada_->receive(100, 1500) == reply;
            evenly += even;
            good += even && got;
        }
        EXPECT_EQ(evenly, 4) << "this machine paced too few attempts evenly to judge";
        return good;
    }
};

TEST_F(ScadaFraming, RequestByteByByteAndRequestAfterNoiseAreAnsweredAtEachSpeed) {
    start(online_su({"--speed", "0"}));
    const Bytes request = read_request(7, 3, 544, 2);
    const Bytes reply = zt::with_crc({7, 3, 4, 0x32, 0x20, 0x32, 0x21});
    ASSERT_TRUE(serving(7, 3, 544, su_values(3, 544, 2))) << diag();
    for (const Speed& s : kSpeeds) {
        SCOPED_TRACE("speed index " + std::to_string(s.index));
        ASSERT_TRUE(su_->command("set 0 " + std::to_string(s.index)));
        ASSERT_TRUE(zt::eventually([&] { return scada_speed() == s.termios; }, 15000)) << diag();

        // One attempt may meet the board reopening its line, as any request may.
        EXPECT_GE(answered([&] { return paced(request, s.char_us, s.char_us); }, reply), 3) << "one byte per character time";
        const Bytes noise = {0x00, 0xFF, 0x3C};
        for (size_t n = 1; n <= noise.size(); ++n) {
            SCOPED_TRACE(std::to_string(n) + " bytes of noise");
            const Bytes burst(noise.begin(), noise.begin() + static_cast<long>(n));
            EXPECT_GE(answered([&] {
                          const bool even = paced(burst, s.char_us, s.char_us);
                          // Four character times of silence, then the request in one piece.
                          const auto due = Clock::now() + microseconds(4 * s.char_us);
                          while (Clock::now() < due) {
                          }
                          scada_->send(request);
                          return even;
                      }, reply),
                      3);
        }
    }
}

// A transceiver that lets go of the bus can leave one byte of noise behind
// the request, arriving with it in the same read. The request is whole and
// its CRC right: it is answered, whatever the byte after it.
TEST_F(ScadaFraming, RequestFollowedByOneByteOfNoiseIsAnswered) {
    start(kSu);
    ASSERT_TRUE(serving(7, 3, 544, kServed)) << diag();
    const Bytes expected = zt::with_crc({7, 3, 4, hi(kServed[0]), lo(kServed[0]), hi(kServed[1]), lo(kServed[1])});
    for (const uint8_t noise : {0x00, 0xFF, 0xFE, 0x80}) {
        SCOPED_TRACE("noise byte " + hex({noise}));
        Bytes request = read_request(7, 3, 544, 2);
        request.push_back(noise);
        EXPECT_EQ(hex(ask(request)), hex(expected));
    }
}

// Found at 1, the SU reports 246: the board answers the SCADA master at 246.
class ShortFrames : public ScadaFraming {
protected:
    void SetUp() override {
        ScadaFraming::SetUp();
        start(su_reporting_246());
        ASSERT_TRUE(serving(246, 3, 544, su_values(3, 544, 2))) << diag();
    }
};

TEST_F(ShortFrames, ThreeByteFrameWithAGoodCrcGetsNoReply) {
    struct Case {
        const char* name;
        uint8_t address;
    };
    const Case cases[] = {{"to the board's address", 246}, {"broadcast", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes noise = zt::with_crc({c.address});
        ASSERT_EQ(noise.size(), 3u);
        // Each round first shows the board on the line, then gives it the
        // three bytes while it listens.
        for (int round = 0; round < 4; ++round) {
            ASSERT_EQ(read_regs(246, 3, 544, 2), su_values(3, 544, 2)) << diag();
            scada_->send(noise);
            const Bytes reply = scada_->receive(100, 1500);
            EXPECT_TRUE(reply.empty()) << "round " << round << ": " << hex(reply);
        }
    }
    EXPECT_EQ(read_regs(246, 3, 544, 2), su_values(3, 544, 2)) << "still answering\n" << diag();
}

}  // namespace
