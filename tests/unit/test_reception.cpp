// The request rule of the RTU core, driven by scripted reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pty.h"
#include "rtu/reception.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Plays the reads in order, then silence.
struct Script {
    std::vector<Bytes> reads;
    size_t next = 0;
};

ssize_t play(void* ctx, uint8_t* dst, size_t room) {
    auto* s = static_cast<Script*>(ctx);
    if (s->next >= s->reads.size()) return 0;
    const Bytes& r = s->reads[s->next++];
    const size_t n = std::min(room, r.size());
    memcpy(dst, r.data(), n);
    return static_cast<ssize_t>(n);
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RequestRule, NoRequestIsShorterThanFourBytes) {
    const Bytes request = zt::with_crc({0xF6, 0x03, 0xF0, 0x00, 0x00, 0x02});
    // Three bytes whose CRC closes are what line noise makes now and then;
    // answering them would put the board on the bus for nothing.
    const Bytes three_closed = zt::with_crc({0xF6});
    const Bytes broadcast_three = zt::with_crc({0x00});
    struct Case {
        std::string name;
        std::vector<Bytes> reads;
        Bytes want;  // the frame found, empty for none
    };
    const std::vector<Case> cases = {
        {"three CRC-valid bytes alone", {three_closed}, {}},
        {"three CRC-valid broadcast bytes alone", {broadcast_three}, {}},
        {"three CRC-valid bytes, then the request", {three_closed, request}, request},
        {"three CRC-valid bytes and the request in one read", {three_closed + request}, request},
        {"the request byte by byte", {{0xF6}, {0x03}, {0xF0}, {0x00}, {0x00}, {0x02}, {request[6]}, {request[7]}},
         request},
        {"a four-byte frame", {zt::with_crc({0xF6, 0x2B})}, zt::with_crc({0xF6, 0x2B})},
    };
    for (const Case& c : cases) {
        Script script{c.reads};
        ReplyBuf buf{};
        const int len = scada_collect(buf, play, &script);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), c.want) << c.name;
    }
}

}  // namespace
