// The poller: Modbus RTU master to the SU on the device line, and the frames
// it writes into the channel FIFO for the board process.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <span>

#include "rs485.h"

inline constexpr int TX_BUF_SIZE = 4096;
inline constexpr int SEARCH_LAST_ADDRESS = 247;
inline constexpr int POLL_PERIOD_MS = 200;
inline constexpr int PROTOCOL_PAUSE_MS = 20;
inline constexpr int MAX_POLL_FAILURES = 10;
inline constexpr time_t GATE_LIMIT_S = 180;

// Empty scans after which the poller gives up on the SU and reboots the board:
// a few once an SU had been found (the line or the SU is stuck), many more when
// none was ever seen.
inline constexpr int32_t EMPTY_SCANS_AFTER_FOUND = 2;
inline constexpr int32_t EMPTY_SCANS_NEVER_FOUND = 39;

extern std::array<uint8_t, TX_BUF_SIZE> rs485_master_tx_buf;
extern int to_server_fifo;
extern pid_t modbus_daemon_process_pid;
extern int32_t unit_find_flag;
extern int32_t unit_find_counter;
extern time_t sem_time_start;
extern time_t sem_time_end;

// The register blocks read for one SU type and protocol number.
inline constexpr int PROTOKOL_BLOCKS = 10;
inline constexpr int32_t PROTOKOL_BUILT = 7589;
enum IdentState : int32_t { IDENT_NOT_WANTED = 0, IDENT_TO_READ = 1, IDENT_READ = 2 };

struct RegBlock {
    int32_t first;
    int32_t count;
};

struct ProtokolStruct {
    std::array<RegBlock, PROTOKOL_BLOCKS> input;
    std::array<RegBlock, PROTOKOL_BLOCKS> holding;
    int32_t protocol;
    int32_t ident_state;
    int32_t built;
};
extern ProtokolStruct protokol;

// One request/reply transaction on the device line: the reply's length, or 0
// when no valid reply came. The board uses the RS-485 line; tests and fuzzers
// put a scripted SU in its place.
using DeviceTransaction = int (*)(const uint8_t* request, int len, std::span<uint8_t, REPLY_BUF_SIZE> reply);
extern DeviceTransaction device_transaction;
int rs485_transaction(const uint8_t* request, int len, std::span<uint8_t, REPLY_BUF_SIZE> reply);

// Process start and the cycle.
int ModbusDaemonStart();
void ModbusDaemon();  // never returns in practice: the endless cycle
int modbus_master_job();
void sem_control();
void modbus_master_init_for_device(int search_index);
// The search-scan limit: counts an empty scan and reboots when it is the last one.
void search_scan_ended(bool found);

// Device requests. Each is one transaction; a transmit failure reboots the board.
int send_find_message(int address);
int send_request_holding_regs();
inline int read_holding_regs() { return send_request_holding_regs(); }
int write_message(int address, uint16_t reg, uint16_t value);
int send_request_settings_regs(uint16_t start, uint16_t count, uint8_t* dest);
int send_request_measurements(uint32_t start, uint16_t count, uint8_t* dest);
int send_request_fast_arch(uint32_t start, uint16_t count, uint8_t* dest);

// What the poll does with a reply of `len` bytes already in `reply`: stores the
// identification block, forwards it and runs the protocol reads. Split from the
// transaction so that any reply can be fed in directly.
int handle_poll_reply(std::span<uint8_t, REPLY_BUF_SIZE> reply, int len);
// Copies the data of a function-20 reply into dest; registers copied.
int copy_file_record_reply(std::span<const uint8_t, REPLY_BUF_SIZE> reply, int len, uint16_t count, uint8_t* dest);

// Register-protocol reads.
void protokol_struct_init(uint16_t protocol, ProtokolStruct& table);
void read_protokol_input_regs(ProtokolStruct& table);
void read_protokol_holding_regs(ProtokolStruct& table);
void read_protokol_2b_regs(ProtokolStruct& table);

// Channel messages.
int send_status_message(uint8_t state);
int send_arch_status_message(uint8_t status);
// One frame, one write; a failed write reopens the FIFO. 0 or -1.
int write_channel_frame(const uint8_t* frame, int len);
// Run after every frame written whole: the system's sync. Tests count it.
extern void (*frame_sync)();

// Back to the state of a freshly started poller (for tests).
void poller_init();
