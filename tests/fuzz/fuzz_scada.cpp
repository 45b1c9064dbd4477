// Arbitrary bytes on the SCADA line, cut into arbitrary reads, through
// reception and the dispatcher, with the register map in any state.
#include <cstddef>
#include <cstdint>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "common/platform.h"
#include "feed.h"
#include "jobs/board/board_process.h"
#include "jobs/board/dispatcher.h"
#include "jobs/board/scada_link.h"
#include "jobs/board/write_queue.h"
#include "rtu/reception.h"

namespace {

uint8_t su_answer_len = 0;

// The SU on the far side of a pass-through: answers with bytes of its own choosing.
int fake_su(BoardProcess& board, int, FrameBuf buf) {
    for (int i = 0; i < su_answer_len; ++i) buf[i] = static_cast<uint8_t>(i * 7);
    del_queue(board);
    return su_answer_len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    static ReplyBuf buf;
    static BoardProcess board;
    board.seams.su_transaction = fake_su;
    // The pauses between fragments are the line's business, not the fuzzer's.
    plat::set_clock(plat::Clock{[]() -> time_t { return 1700000000; }, [](long) {}});
    DataRegs[DW_SU_TYPE] = data[0] % 6;
    DataRegs[DW_PROTOCOL] = data[1] % 5;
    DataRegs[DW_SU_ADDRESS] = data[2];
    DataRegs[DW_RECORD_LEN] = data[3];
    DataRegs[DW_SETTINGS_LEN] = static_cast<uint16_t>(data[4] * 8);
    su_answer_len = data[5];
    const uint8_t cached[] = {1, 0x2B, 14, 1, 1, 0, 0, 0};
    update_2b_regs(board.pools, (data[0] & 0x80) ? sizeof cached : 0, cached);
    Feed feed{data + 6, size - 6, 0};
    const int len = scada_collect(buf, feed_read, &feed);
    if (len < 0 || len > MAX_REPLY) __builtin_trap();
    // A frame found after noise is moved to the start, whole and alone.
    if (len > 0 && (CRC16(buf.data(), len) != 0 || buf[static_cast<size_t>(len)] != 0)) __builtin_trap();
    if (len > 0) {
        const int reply = modbus_build_reply(board, len, buf);
        if (reply < 0 || reply > REPLY_BUF_SIZE) __builtin_trap();
    }
    if (board.Sending.count < 0 || board.Sending.count > QUEUE_SLOTS) __builtin_trap();
    del_queue(board);
    return 0;
}
