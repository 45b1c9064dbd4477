// The poller's own state: the Modbus master's buffers, search counters and
// protocol table, the archive writer's rhythm and the archive process it
// starts. The poller's start makes one and hands it to every job it runs; the
// board process that forked it never sees it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/export_io.h"
#include "base/ipc.h"
#include "base/su_types.h"
#include "rtu/frame.h"

inline constexpr int TX_BUF_SIZE = 4096;

// The register blocks read for one SU type and protocol number.
inline constexpr int PROTOKOL_BLOCKS = 10;
inline constexpr int32_t PROTOKOL_BUILT = 7589;
enum IdentState : int32_t { IDENT_NOT_WANTED = 0, IDENT_TO_READ = 1, IDENT_READ = 2 };
struct ProtokolStruct {
    std::array<RegBlock, PROTOKOL_BLOCKS> input;
    std::array<RegBlock, PROTOKOL_BLOCKS> holding;
    int32_t protocol;
    int32_t ident_state;
    int32_t built;
};
// The seams to the device line and the channel FIFO.
using DeviceTransaction = int (*)(const uint8_t* request, int len, FrameBuf reply);
int rs485_transaction(const uint8_t* request, int len, FrameBuf reply);
struct PollerSeams {
    // One transaction on the device line: a request sent, the reply taken.
    DeviceTransaction device_transaction = rs485_transaction;
    // Called for every frame that went whole into the channel FIFO.
    void (*frame_written)() = [] {};
};

// Why a measurement fetch took less than the SU offered, one bit each: the
// SU reporting more new records than it can hold, a slot that is empty, a
// slot whose time stamp names no time.
enum class FetchDoubt : uint8_t { None = 0, CountAboveHeld = 1, EmptySlot = 2, NoTime = 4 };

struct Poller {
    std::array<uint8_t, TX_BUF_SIZE> rs485_master_tx_buf{};
    int to_server_fifo = -1;  // the channel FIFO's write end
    // The channel FIFO as the keepalive sees it (the board takes a poller that
    // stays silent for long as stuck): whether a frame went whole since its
    // last look, and when, on the clock nobody sets, it last found one.
    bool frame_since_look = false;
    time_t last_frame_at = 0;
    int32_t unit_find_flag = 0;     // 1 once an SU has been found
    int32_t unit_find_counter = 0;  // search scans in a row that found nobody
    GateWait gate;                  // the wait at the write gate
    ProtokolStruct protokol{};

    // 1 once the SU's settings have been read completely; 0 after a failed read.
    uint8_t archive_ready = 0;
    // 1 from the moment this poller handed an export its settings block until
    // the export's final status: an export status the SU reports without it is
    // one a poller before this one (a power cut, a kill) left behind.
    uint8_t export_handed_over = 0;
    time_t OldArchServerTime = 0;
    // The settings block the writer builds on every run (identification block
    // binary, header line, settings text, ".:") and the archive job hands to the
    // archive process on request; Settings_blok_size is its length, 4N + 117.
    std::vector<uint8_t> Settings_blok;
    int32_t Settings_blok_size = 0;
    std::vector<char> Measurements_blok;  // the records of a run as text
    // The SU's fast-archive counter at the last complete fast-archive fetch.
    int32_t old_fast_arch_counter = 0;
    // The SU's record length once the reason its records are not copied (too
    // long for the archive, or cut short in its replies) has been said; 0 else.
    uint16_t record_len_told = 0;
    // The FetchDoubt bits said already, each cleared by a run that no longer meets it.
    uint8_t fetch_doubts_told = 0;

    // The archive process and its two pipes, created before its fork so that
    // both processes hold all four ends: commands and the settings block go down
    // archive_pipes_RD_Waj, answers come up archive_pipes_Raj_WD. -1 when absent.
    pid_t archive_daemon_process_pid = -1;
    int archive_pipes_RD_Waj[2] = {-1, -1};
    int archive_pipes_Raj_WD[2] = {-1, -1};
    bool archive_daemon_end_seen = false;  // an end reaped, its successor not yet started
    std::string archive_daemon_end;        // how it ended, for the journal
    // The SU being polled has been named in the journal (address, type,
    // protocol): once its settings have been read, when all three are known.
    bool su_announced = false;
    ExportIo archive_io;  // what the archive processes it starts write the export through

    PollerSeams seams;
};
