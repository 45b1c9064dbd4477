#include "jobs/poller/device_transaction.h"

#include <algorithm>

#include "base/reboot_policy.h"
#include "base/register_map.h"
#include "base/serial_line.h"
#include "jobs/poller/channel_writer.h"
#include "jobs/poller/poller_process.h"
#include "rtu/reply_match.h"


int rs485_transaction(const uint8_t* request, int len, FrameBuf reply) {
    const int32_t length = len;
    const int fd = send_to_device_rs485_1(request, &length, DataRegs[DW_DEVICE_SPEED]);
    if (fd < 0) reboot_board(REBOOT_RS485_1);
    // While searching every probe asks another address, so a late answer is
    // told apart by its address alone: the search need not wait for silence
    // after each of the addresses where nobody is.
    const Settle settle = DataRegs[DW_CONNECTION] == 0 ? Settle::Never : Settle::AfterNoAnswer;
    return response_from_device(reply, fd, std::span<const uint8_t>(request, static_cast<size_t>(len)), settle);
}


int frame_request(Poller& poller, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), poller.rs485_master_tx_buf.begin());
    return rtu::append_crc(poller.rs485_master_tx_buf.data(), static_cast<int>(bytes.size()));
}

namespace {

// How the reply the seam handed back (a scripted SU's included) stands to the
// request: this request's answer only when it comes from the address asked,
// for the function asked, in the form asked (count, register, start).
ReplyFit exchange(Poller& poller, int len, FrameBuf reply, int& got) {
    got = poller.seams.device_transaction(poller.rs485_master_tx_buf.data(), len, reply);
    // A writer run is requests back to back with no frame for the board: at
    // a slow SU or line its silence alone would pass for a stuck poller.
    channel_keepalive(poller);
    if (got <= 0) return ReplyFit::Foreign;
    return reply_fit(std::span<const uint8_t>(poller.rs485_master_tx_buf.data(), static_cast<size_t>(len)),
                     std::span<const uint8_t>(reply.data(), static_cast<size_t>(got)));
}

}  // namespace

int transact(Poller& poller, int len, FrameBuf reply) {
    int got = 0;
    // An exception carries a code where the data would be: taken as data it
    // would put the CRC and zeros into the identification block or a pool.
    return exchange(poller, len, reply, got) == ReplyFit::Answer ? got : 0;
}

int probe(Poller& poller, int len, FrameBuf reply) {
    int got = 0;
    // A reply from the address probed, to the function asked, says the SU is
    // there whatever its form or an exception; the polls then judge its data.
    return exchange(poller, len, reply, got) == ReplyFit::Foreign ? 0 : got;
}
