// Whatever arrives on the board's message queue, served as archive block 1:
// messages of any bytes and any length the queue carries (longer than mymsg
// too) go through a real queue into mymsg, and requests 50, 51 and 52 for
// block 1, with any fields, through the dispatcher. A message that fits is
// taken whole, a longer one is taken off the queue and leaves mymsg as it was;
// every reply fits the frame, carries a valid CRC, and block 1 holds exactly
// the bytes the messages left in mymsg, as far as their text runs; nothing
// is read past it.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "jobs/board/archive_reader.h"
#include "jobs/board/board_process.h"
#include "jobs/board/dispatcher.h"
#include "jobs/board/scada_link.h"
#include "jobs/board/write_queue.h"
#include "rtu/reception.h"
#include "scratch_dir.h"

namespace {

BoardProcess g_board;  // the board process the replies are built in

constexpr uint32_t SETTINGS_NOT_SERVED = 20;
constexpr int MAX_OPS = 24;

struct Input {
    const uint8_t* data;
    size_t size, pos;
    size_t left() const { return size - pos; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint32_t u24() { return static_cast<uint32_t>(byte()) << 16 | static_cast<uint32_t>(byte()) << 8 | byte(); }
};

std::array<uint8_t, MSG_TEXT_SIZE> g_shadow;  // what mymsg.mtext must hold

size_t g_queue_max = MSG_TEXT_SIZE;  // the longest message text the kernel lets a queue carry

void set_up_once() {
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    // Block 1 never touches a file; should that change, it stays in here.
    home = scratch_dir("msg") + "/";
    if (FILE* f = fopen("/proc/sys/kernel/msgmax", "r")) {
        unsigned long max = 0;
        if (fscanf(f, "%lu", &max) == 1 && max > g_queue_max) g_queue_max = std::min<size_t>(max, 2 * MSG_TEXT_SIZE);
        fclose(f);
    }
}

struct OutgoingMsg {
    long mtype;
    char mtext[2 * MSG_TEXT_SIZE];
};

// One message (or none, with len < 0) through a queue of its own, received as
// the board's loop receives it. The queue is gone before anything is checked.
bool deliver(const uint8_t* text, int len) {
    const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (q < 0) return false;
    static OutgoingMsg out;
    out.mtype = 1;
    bool sent = true;
    if (len >= 0) {
        memcpy(out.mtext, text, static_cast<size_t>(len));
        sent = msgsnd(q, &out, static_cast<size_t>(len), IPC_NOWAIT) == 0;
    }
    mq_id = q;
    if (sent) receive_board_message(g_board);
    msqid_ds after{};
    const bool stat_ok = msgctl(q, IPC_STAT, &after) == 0;
    msgctl(q, IPC_RMID, nullptr);
    mq_id = -1;
    if (!sent || !stat_ok) return false;
    // Taken off the queue in every case, so that nothing blocks it for good.
    if (after.msg_qnum != 0) __builtin_trap();
    const bool fits = len >= 0 && len <= MSG_TEXT_SIZE;
    if (g_board.received != (fits ? len : -1)) __builtin_trap();
    if (fits) memcpy(g_shadow.data(), text, static_cast<size_t>(len));
    if (memcmp(g_board.mymsg.mtext, g_shadow.data(), g_shadow.size()) != 0) __builtin_trap();
    return true;
}

uint32_t get24(const ReplyBuf& b, int at) { return static_cast<uint32_t>(b[at]) << 16 | static_cast<uint32_t>(b[at + 1]) << 8 | b[at + 2]; }

int seal(ReplyBuf& buf, int len) {
    const uint16_t crc = CRC16(buf.data(), len);
    buf[len] = static_cast<uint8_t>(crc & 0xFF);
    buf[len + 1] = static_cast<uint8_t>(crc >> 8);
    return len + 2;
}

void check_reply(const ReplyBuf& buf, int reply) {
    if (reply <= 0 || reply > REPLY_BUF_SIZE || CRC16(buf.data(), reply) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (set_up_once(), true);
    (void)ready;
    if (size < 3) return 0;
    Input in{data, size, 0};
    DataRegs[DW_SETTINGS_LEN] = static_cast<uint16_t>(in.byte() << 8 | in.byte());
    DataRegs[DW_SU_TYPE] = in.byte() % 6;
    const uint32_t settings_served =
        DataRegs[DW_SETTINGS_LEN] > SETTINGS_NOT_SERVED ? DataRegs[DW_SETTINGS_LEN] - SETTINGS_NOT_SERVED : 0;
    const uint8_t blocks = DataRegs[DW_SU_TYPE] == 3 || DataRegs[DW_SU_TYPE] == 4 ? 4 : 3;
    g_board.mymsg.mtype = 1;
    memset(g_board.mymsg.mtext, 0, sizeof g_board.mymsg.mtext);
    g_shadow.fill(0);

    static ReplyBuf buf;
    for (int op = 0; op < MAX_OPS && in.left() > 0; ++op) {
        const uint8_t kind = in.byte();
        buf.fill(0);
        buf[0] = kind;  // the address byte: the archive functions answer under any
        buf[2] = 1;     // block 1
        // Advertised only as far as the text runs: the registers before its
        // first zero byte, so that every record advertised is served.
        const size_t text_regs = strnlen(reinterpret_cast<const char*>(g_shadow.data()), MSG_TEXT_SIZE) / 4;
        const auto block_size = static_cast<uint32_t>(std::min<size_t>(settings_served, text_regs));
        switch (kind % 5) {
            case 0: {  // a message of any length the queue carries, into mymsg
                const size_t want = (static_cast<size_t>(in.byte()) << 8 | in.byte()) % (g_queue_max + 1);
                const size_t n = std::min(want, in.left());
                if (!deliver(in.data + in.pos, static_cast<int>(n))) return 0;
                in.pos += n;
                break;
            }
            case 1:  // the queue empty: mymsg keeps what it held
                if (!deliver(nullptr, -1)) return 0;
                break;
            case 2: {  // 50: the block's description
                buf[1] = 50;
                const int reply = modbus_build_reply(g_board, seal(buf, 3), buf);
                check_reply(buf, reply);
                if (reply != 11 || buf[3] != blocks || get24(buf, 4) != block_size || buf[7] != 0 || buf[8] != 4)
                    __builtin_trap();
                break;
            }
            case 3: {  // 51: a search, which block 1 answers from its start
                buf[1] = 51;
                for (int k = 3; k < 9; ++k) buf[k] = in.byte();
                const int reply = modbus_build_reply(g_board, seal(buf, 9), buf);
                check_reply(buf, reply);
                if (reply != 11 || get24(buf, 3) != 0 || get24(buf, 6) != block_size) __builtin_trap();
                break;
            }
            case 4: {  // 52: a read of any first record and count
                buf[1] = 52;
                buf[3] = in.byte();
                const uint32_t first = in.u24(), count = in.u24();
                for (int k = 0; k < 3; ++k) {
                    buf[4 + k] = static_cast<uint8_t>(first >> (16 - 8 * k));
                    buf[7 + k] = static_cast<uint8_t>(count >> (16 - 8 * k));
                }
                const int reply = modbus_build_reply(g_board, seal(buf, 10), buf);
                check_reply(buf, reply);
                const uint64_t end = static_cast<uint64_t>(first) + count;
                const bool served = end <= block_size && 4ull * count + 15 <= REPLY_BUF_SIZE;
                if (get24(buf, 4) != first) __builtin_trap();
                if (!served) {
                    if (reply != 15 || get24(buf, 10) != 0) __builtin_trap();
                    break;
                }
                if (reply != 15 + 4 * static_cast<int>(count) || get24(buf, 7) != count || get24(buf, 10) != 4 * count ||
                    memcmp(buf.data() + 13, g_shadow.data() + 4 * first, 4 * count) != 0)
                    __builtin_trap();
                break;
            }
        }
    }
    return 0;
}
