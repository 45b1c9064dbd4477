// The poller's handling of whatever an SU sends back: polls with the protocol
// reads that follow them, and file-record replies. Replies come from the input
// with a valid CRC, as the line would deliver them; their content is arbitrary.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "base/serial_line.h"
#include "common/platform.h"
#include "jobs/poller/channel_writer.h"
#include "jobs/poller/device_requests.h"
#include "jobs/poller/device_transaction.h"
#include "jobs/poller/poller.h"
#include "jobs/poller/poller_process.h"
#include "jobs/poller/poller_process.h"
#include "jobs/poller/protocol_reads.h"
#include "rtu/crc16.h"
#include "rtu/reception.h"
#include "scratch_dir.h"
#include "scripted_su.h"

namespace {

ScriptInput g_in;
int g_first_reply_len = 0;

// The SU's replies come from the input.
int scripted_su(const uint8_t*, int, std::span<uint8_t, REPLY_BUF_SIZE> reply) {
    const int len = scripted_reply(g_in, reply);
    if (len > 0 && g_first_reply_len == 0) g_first_reply_len = len;
    return len;
}

int g_channel[2] = {-1, -1};

void set_up_once() {
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    setenv("ZRN_ROOT", scratch_dir("poller").c_str(), 1);  // a FIFO reopened after a failed write is looked for here
    plat::init();
    plat::set_clock(plat::Clock{[]() -> time_t { return 1700000000; }, [](long) {}});
    if (pipe2(g_channel, O_NONBLOCK) != 0) abort();
    fcntl(g_channel[1], F_SETPIPE_SZ, 1 << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (set_up_once(), true);
    (void)ready;
    if (size < 4) return 0;
    Poller poller;
    poller.seams.device_transaction = scripted_su;
    poller.to_server_fifo = g_channel[1];
    init_regs();
    DataRegs[DW_SU_ADDRESS] = data[0];
    DataRegs[DW_PROTOCOL] = data[1] % 5;
    const uint16_t count = data[2];
    g_in = ScriptInput{data + 4, size - 4, 0};
    g_first_reply_len = 0;

    // The first poll: its identification frame is the first record in the
    // FIFO, its length (the reply with the protocol's two bytes) before it.
    const uint16_t protocol = DataRegs[DW_PROTOCOL];
    if (send_request_holding_regs(poller) == 1) {
        std::array<uint8_t, 1100> frame{};
        const int want = g_first_reply_len + 2;
        std::array<uint8_t, 2> head{};
        if (read(g_channel[0], head.data(), head.size()) != 2 || head[0] * 256 + head[1] != want) __builtin_trap();
        if (read(g_channel[0], frame.data(), static_cast<size_t>(want)) != want) __builtin_trap();
        if (CRC16(frame.data(), want) != 0) __builtin_trap();
        if (frame[static_cast<size_t>(want - 4)] != (protocol >> 8) || frame[static_cast<size_t>(want - 3)] != (protocol & 0xFF))
            __builtin_trap();
    }
    for (int k = 0; k < 2 && g_in.pos < g_in.size; ++k) send_request_holding_regs(poller);
    std::array<uint8_t, 4096> drain;
    while (read(g_channel[0], drain.data(), drain.size()) > 0) {
    }

    // A file-record reply of any length and any count byte.
    std::array<uint8_t, 512> dest;
    dest.fill(0xEE);
    ReplyBuf reply{};
    const size_t n = std::min(g_in.size - g_in.pos, static_cast<size_t>(MAX_REPLY));
    std::copy_n(g_in.data + g_in.pos, n, reply.begin());
    const int regs = copy_file_record_reply(reply, static_cast<int>(n), std::min<uint16_t>(count, 255), dest.data());
    if (regs < 0 || regs > count || (regs > 0 && 2 * regs > static_cast<int>(n) - 7)) __builtin_trap();
    for (size_t k = 2 * static_cast<size_t>(regs) + 1; k < dest.size(); ++k)
        if (dest[k] != 0xEE) __builtin_trap();
    return 0;
}
