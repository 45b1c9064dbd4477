// The ways the board's processes meet: the two semaphores, the FIFOs, the key
// file and the board message queue. Everything here is created for the
// board's own user only, and nothing found at a fixed path is trusted until
// it is known to be what the board made.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "base/board_message.h"

// The fixed paths where the processes meet (under a simulation root, inside it).
inline constexpr const char* CHANNEL_FIFO_PATH = "/tmp/fifo_chanel";     // poller -> board process
inline constexpr const char* MONITOR_FIFO_PATH = "/tmp/to_monitor_fifo";  // board process -> supervisor
inline constexpr const char* KEY_FILE_PATH = "/tmp/settings";             // names the message queue
inline constexpr int QUEUE_KEY_ID = 42;
inline constexpr const char* PORT_LOCK_NAME = "/my_named_semaphore";
inline constexpr const char* WRITE_GATE_NAME = "/semaphore2";

// The handles below are each process's own copy: the board process opens the
// semaphores before it starts the poller, which uses what it inherits; each
// process looks up the queue for itself.
//
// Port lock: one request/reply transaction on the device line at a time.
extern sem_t* sem;
// Write gate: closed by the board process while it forwards SCADA writes, so
// that the poller holds back between its transactions.
extern sem_t* sem2;
// This process's view of the board message queue.
extern key_t ipckey;
extern int32_t mq_id;

// No transaction on the device line holds the port lock anywhere near this
// long (1023 bytes at 1200 baud take under 9 s), and the write gate is held
// only by the board process itself: a wait this long means a holder that is
// stuck or gone without releasing.
inline constexpr int LOCK_LIMIT_S = 30;

// What a process does about once a second while it waits for a lock: the
// board process watches its poller there, as a poller that died holding the
// port lock must not keep the board waiting. Nothing when tick is unset.
struct LockWait {
    void (*tick)(void* ctx) = nullptr;
    void* ctx = nullptr;
};

// Takes s within limit_s seconds of waiting (a monotonic wait, so neither a
// clock set by "date" nor an accelerated wall clock shortens or stretches it).
bool sem_take_within(sem_t* s, int limit_s, const LockWait& wait = {});

// The port lock and the write gate. The write gate is taken first, the port
// lock second; a lock that cannot be had in LOCK_LIMIT_S reboots the board
// ("Can not get the semaphore").
void port_lock(const LockWait& wait = {});
void port_unlock();
void gate_close(const LockWait& wait = {});
void gate_open();

// The poller's look at the write gate before each of its transactions: it
// waits while the gate is closed, and reboots the board (reason 2) when the
// gate stays closed longer than GATE_LIMIT_S.
inline constexpr time_t GATE_LIMIT_S = 180;
// The poller's wait at the write gate: when it began, and the last look.
struct GateWait {
    time_t sem_time_start = 0;
    time_t sem_time_end = 0;
};
void sem_control(GateWait& gate);

// A named semaphore that starts taken, mode 0600, its name gone at once and
// never shared with a leftover of an earlier run; nullptr after "sem_open".
sem_t* open_private_semaphore(const char* board_name);
void release_semaphore_name(const char* board_name, sem_t* s);

// Makes sure a FIFO of this user with mode 0600 is at path: anything else
// there (a planted file, a symlink, another user's FIFO) is removed first,
// never followed. False when no FIFO could be made.
bool make_private_fifo(const std::string& path);
// Opens path only when it is a FIFO of this user, never through a symlink;
// -1 otherwise (and when open itself fails).
int open_private_fifo(const std::string& path, int flags);

// The message-queue key file: a regular file of this user, mode 0600, made
// empty; a symlink or anything else at the path is removed, never followed.
void make_key_file(const std::string& path);

// The board message queue for the key: created mode 0600 when absent; a
// queue of another user or open to others is removed and made anew. -1 when
// there is none the board can trust.
int create_board_queue(key_t key);
// Takes at most one waiting message into the buffer without waiting: its
// text length, -1 when none. A message longer than the buffer is taken off the
// queue and dropped (it would otherwise block the queue for good), with a line
// on standard output and in the log; a queue that has gone is looked up again.
int receive_board_queue(int& queue, key_t key, void* msg, size_t text_size);
// The key of the board message queue, from the key file.
key_t board_queue_key();
