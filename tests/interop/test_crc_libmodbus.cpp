// Frames built by the board's CRC code are accepted by libmodbus, and frames
// libmodbus builds are accepted by the board's reception rule.
#include <gtest/gtest.h>
#include <modbus.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/serial_line.h"
#include "pty.h"
#include "rtu/crc16.h"
#include "rtu/reception.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes framed(Bytes body) {
    const uint16_t crc = CRC16(body.data(), static_cast<int32_t>(body.size()));
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

// A libmodbus RTU context on the slave side of a pseudo-terminal; the test plays
// the other end on the master side.
struct LibmodbusEnd {
    explicit LibmodbusEnd(const zt::Pty& pty) {
        ctx = modbus_new_rtu(pty.slave_name().c_str(), 19200, 'N', 8, 1);
        EXPECT_NE(ctx, nullptr);
        modbus_set_slave(ctx, 7);
        modbus_set_response_timeout(ctx, 2, 0);
        EXPECT_EQ(modbus_connect(ctx), 0);
    }
    ~LibmodbusEnd() {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    modbus_t* ctx = nullptr;
};

TEST(CrcInterop, LibmodbusMasterAcceptsRepliesFramedHere) {
    zt::Pty pty;
    LibmodbusEnd master(pty);
    uint16_t values[3] = {};
    int got = -2;
    std::thread asker([&] { got = modbus_read_registers(master.ctx, 0x0220, 3, values); });

    const Bytes request = pty.receive(50, 3000);
    ASSERT_EQ(request.size(), 8u);
    EXPECT_EQ(CRC16(request.data(), 8), 0) << "libmodbus's request carries a CRC the board accepts";
    EXPECT_EQ(request, framed({7, 3, 0x02, 0x20, 0, 3}));
    pty.send(framed({7, 3, 6, 0x12, 0x34, 0xAB, 0xCD, 0x00, 0x01}));
    asker.join();
    EXPECT_EQ(got, 3);
    EXPECT_EQ(values[0], 0x1234);
    EXPECT_EQ(values[1], 0xABCD);
    EXPECT_EQ(values[2], 0x0001);
}

TEST(CrcInterop, LibmodbusSlaveAcceptsRequestsFramedHereAndItsReplyIsComplete) {
    zt::Pty pty;
    LibmodbusEnd slave(pty);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 16, 0);
    ASSERT_NE(map, nullptr);
    for (int i = 0; i < 16; ++i) map->tab_registers[i] = static_cast<uint16_t>(0x0100 + i);
    std::thread server([&] {
        uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        const int n = modbus_receive(slave.ctx, query);
        if (n > 0) modbus_reply(slave.ctx, query, n, map);
    });

    pty.send(framed({7, 3, 0, 2, 0, 4}));
    // The whole reply is on the line once libmodbus is done with the request.
    server.join();
    struct Far {
        const zt::Pty* pty;
    } far{&pty};
    ReplyBuf buf{};
    const ReplyResult r = collect_reply(
        buf,
        [](void* ctx, uint8_t* dst, size_t room) -> ssize_t {
            const Bytes got = static_cast<Far*>(ctx)->pty->receive(5, 1000);
            const size_t n = std::min(room, got.size());
            std::copy_n(got.begin(), n, dst);
            return static_cast<ssize_t>(n);
        },
        &far);
    modbus_mapping_free(map);
    ASSERT_EQ(r.length, 13);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 13), framed({7, 3, 8, 0x01, 0x02, 0x01, 0x03, 0x01, 0x04, 0x01, 0x05}));
}

}  // namespace
