#include "jobs/board/write_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/ipc.h"
#include "base/process_env.h"
#include "base/reboot_policy.h"
#include "base/register_map.h"
#include "base/serial_line.h"
#include "common/platform.h"
#include "jobs/board/poller_watch.h"
#include "rtu/reply_match.h"

int enqueue(BoardProcess& board, int len, const uint8_t* frame) {
    // A frame that does not fit a slot is refused rather than forwarded cut.
    if (len <= 0 || len > SLOT_BYTES) return 0;
    for (auto& p : board.Sending.paket) {
        if (p.busy != 0) continue;
        memcpy(p.data.data(), frame, static_cast<size_t>(len));
        p.paket_len = len;
        p.busy = 1;
        ++board.Sending.count;
        return 1;
    }
    return 0;
}

void del_queue(BoardProcess& board) {
    for (auto& p : board.Sending.paket) {
        p.paket_len = 0;
        p.busy = 0;
    }
    board.Sending.count = 0;
}

namespace {

// Sends what is queued, with the write gate closed: in mode 0 only the first
// frame, whose answer is returned.
int forward_queued(BoardProcess& board, int mode, FrameBuf buf) {
    for (int i = 0; i < QUEUE_SLOTS; ++i) {
        Paket& p = board.Sending.paket[i];
        if (p.busy == 0) continue;
        if (diagnostics()) printf("Sending.paket[%d].paket_len = %d\n", i, p.paket_len);
        p.busy = 0;
        if (board.Sending.count > 0) --board.Sending.count;
        const int fd = send_to_device_rs485_1(p.data.data(), &p.paket_len, DataRegs[DW_DEVICE_SPEED], watching_poller(board));
        if (fd == -1) reboot_board(REBOOT_RS485_1);
        // Only the SU's answer to this frame is relayed; a broadcast has none
        // to wait for, anything else left unanswered keeps the line until it
        // is quiet, so that its late reply reaches neither the next frame
        // nor the poller.
        const std::span<const uint8_t> sent(p.data.data(), static_cast<size_t>(p.paket_len));
        int answer = response_from_device(buf, fd, sent, sent[0] == 0 ? Settle::Never : Settle::AfterNoAnswer);
        // The SU's refusal is its answer too; a frame of the wrong form is none.
        const ReplyFit fit = reply_fit(sent, std::span<const uint8_t>(buf.data(), static_cast<size_t>(std::max(answer, 0))));
        if (fit != ReplyFit::Answer && fit != ReplyFit::Exception) answer = 0;
        if (answer > 0 && diagnostics()) printf("response_from_device = %d\n", answer);
        if (mode == 0) return answer;
    }
    board.Sending.count = 0;
    return 0;
}

}  // namespace

int write_regs_in_SU(BoardProcess& board, int mode, FrameBuf buf) {
    if (board.Sending.count == 0) return 0;
    const time_t held_from = plat::monotonic_now();
    gate_close(watching_poller(board));
    const int answer = forward_queued(board, mode, buf);
    gate_open();
    // The poller waited at the gate meanwhile: that silence was the board's.
    poller_held_off(board, plat::monotonic_now() - held_from);
    return answer;
}
