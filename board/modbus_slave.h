// The SCADA link: the board as Modbus RTU slave on the SCADA line, answering
// under the SU's address, and the write queue that carries requests on to the SU.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "rs485.h"

using FrameBuf = std::span<uint8_t, REPLY_BUF_SIZE>;

// --- write forwarding ---------------------------------------------------
inline constexpr int QUEUE_SLOTS = 300;
// Room for the longest write the quantity check lets through: function 16
// with 125 registers is 7 + 250 + 2 = 259 bytes, so no accepted write is cut.
inline constexpr int SLOT_BYTES = 260;

struct Paket {
    std::array<uint8_t, SLOT_BYTES> data;
    int32_t paket_len;
    uint32_t busy;
};
struct SendingQueue {
    std::array<Paket, QUEUE_SLOTS> paket;
    int32_t count;
};
extern SendingQueue Sending;

// 1 when queued; 0 when every slot is busy or the frame is longer than a slot.
int enqueue(int len, const uint8_t* frame);
void del_queue();
// mode 0: the first queued frame only, its SU reply left in buf, reply length
// returned; mode 1: every queued frame, replies dropped, 0 returned.
int write_regs_in_SU(int mode, FrameBuf buf);
// The transaction a pass-through uses; write_regs_in_SU on the board.
extern int (*su_transaction)(int mode, FrameBuf buf);

// --- reception ----------------------------------------------------------
// The SCADA line (-1 when closed), also opened by the housekeeping pass.
extern int serial_port_slave;
// Set for every CRC-valid frame seen on the SCADA line; housekeeping reads and
// clears it once a minute to notice a silent SCADA master.
extern uint8_t rs485_slave_is_working;

int modbus_slave_job();
int response_from_modbus_network(FrameBuf buf, int* len);
// The reception rule without the line: the length of a CRC-valid frame (moved
// to the buffer's start when up to MAX_NOISE bytes of noise came before it, or
// noise after the end of a request of fixed form), or 0 for noise alone,
// overflow, failure, or no frame.
inline constexpr int MAX_NOISE = 3;
int scada_collect(FrameBuf buf, ReadFn read_some, void* ctx);
// Closes and reopens the SCADA line at the SU's speed; restarts the board when
// it will not open.
void reopen_slave_port();

// --- dispatcher ---------------------------------------------------------
inline constexpr uint8_t OWN_BLOCK_ADDRESS = 246;
inline constexpr int MAX_READ_QUANTITY = 125;

int board_modbus_funk(int len, FrameBuf buf);
// The reply to an accepted request, built in place: its length, 0 for none.
int modbus_build_reply(int len, FrameBuf buf);
uint16_t modbus_read_data(uint8_t function, uint8_t address, unsigned reg, int* held);
// Applies a unicast write: own-block registers here, anything else queued
// whole for the SU. The number of queued frames afterwards.
int modbus_write_data_converter(unsigned start, int quantity, int first_value, const uint8_t* frame, int len);
