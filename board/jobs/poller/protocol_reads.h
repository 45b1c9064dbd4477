// The register-protocol reads of the poller: the input and holding blocks
// that the SU type and protocol number call for, and the device
// identification, each reply passed on to the board process as a frame.
#pragma once

#include <cstdint>

#include "jobs/poller/poller_process.h"

inline constexpr int PROTOCOL_PAUSE_MS = 20;

// Fills the table for the protocol of the current SU type; a table already
// built for this protocol is kept as it is.
void protokol_struct_init(uint16_t protocol, ProtokolStruct& table);
void read_protokol_input_regs(Poller& poller, ProtokolStruct& table);
void read_protokol_holding_regs(Poller& poller, ProtokolStruct& table);
void read_protokol_2b_regs(Poller& poller, ProtokolStruct& table);
