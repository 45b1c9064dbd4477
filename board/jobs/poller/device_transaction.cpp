#include "jobs/poller/device_transaction.h"

#include <algorithm>

#include "base/reboot_policy.h"
#include "base/register_map.h"
#include "base/serial_line.h"
#include "jobs/poller/channel_writer.h"
#include "jobs/poller/poller_process.h"


int rs485_transaction(const uint8_t* request, int len, FrameBuf reply) {
    const int32_t length = len;
    const int fd = send_to_device_rs485_1(request, &length, DataRegs[DW_DEVICE_SPEED]);
    if (fd < 0) reboot_board(REBOOT_RS485_1);
    return response_from_device(reply, fd);
}


int frame_request(Poller& poller, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), poller.rs485_master_tx_buf.begin());
    return rtu::append_crc(poller.rs485_master_tx_buf.data(), static_cast<int>(bytes.size()));
}

// A reply is this request's only when it comes from the address asked, for
// the function asked (or as its exception): an SU that answers late would
// otherwise have its answer to the last request taken for this one's, and be
// found at the next address of a search, or have one block's values stored
// as another's.
int transact(Poller& poller, int len, FrameBuf reply) {
    const int got = poller.seams.device_transaction(poller.rs485_master_tx_buf.data(), len, reply);
    // A writer run is requests back to back with no frame for the board: at
    // a slow SU or line its silence alone would pass for a stuck poller.
    channel_keepalive(poller);
    if (got > 0 && (reply[0] != poller.rs485_master_tx_buf[0] ||
                    (reply[1] & static_cast<uint8_t>(~EXCEPTION_FLAG)) != poller.rs485_master_tx_buf[1]))
        return 0;
    return got;
}
