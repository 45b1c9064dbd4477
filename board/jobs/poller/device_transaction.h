// The poller's side of one transaction on the device line: a request built
// in rs485_master_tx_buf, sent, and a reply taken only when it is this
// request's.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "jobs/poller/poller_process.h"
#include "rtu/frame.h"

// The poller's seams.device_transaction is one request/reply transaction on
// the device line: the reply's length, or 0 when no valid reply came. The
// board uses the RS-485 line (rs485_transaction, declared with the seams; a
// line that cannot even transmit reboots the board); tests and fuzzers put a
// scripted SU in its place.

// Builds a request in rs485_master_tx_buf; its length with the CRC.
int frame_request(Poller& poller, std::initializer_list<uint8_t> bytes);
// Sends the request in rs485_master_tx_buf: the reply's length, or 0 when none
// came, it was not the answer to this request, or it was an exception.
int transact(Poller& poller, int len, FrameBuf reply);
// As transact, but any reply from the address probed to the function asked
// counts, an exception or one of the wrong form included: an SU that refuses
// a search probe, or answers it oddly, is there all the same.
int probe(Poller& poller, int len, FrameBuf reply);
