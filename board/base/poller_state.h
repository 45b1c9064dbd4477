// The poller's own state: the Modbus master's buffers, search counters and
// protocol table, and the archive writer's rhythm, which runs inside the poller.
// The board process keeps the zero values of its copy and never uses them.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <vector>

#include <sys/types.h>

#include "base/su_types.h"

inline constexpr int TX_BUF_SIZE = 4096;
extern std::array<uint8_t, TX_BUF_SIZE> rs485_master_tx_buf;
extern int to_server_fifo;  // the channel FIFO's write end
// The channel FIFO as the keepalive sees it (the board takes a poller that
// stays silent for long as stuck): whether a frame went whole since its last
// look, and when, on the clock nobody sets, it last found one.
extern bool frame_since_look;
extern time_t last_frame_at;
extern int32_t unit_find_flag;     // 1 once an SU has been found
extern int32_t unit_find_counter;  // search scans in a row that found nobody
// The poller's wait at the write gate: when it began, and the last look.
extern time_t sem_time_start;
extern time_t sem_time_end;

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
extern ProtokolStruct protokol;

// 1 once the SU's settings have been read completely; 0 after a failed read.
extern uint8_t archive_ready;
// 1 from the moment this poller handed an export its settings block until
// the export's final status: an export status the SU reports without it is
// one a poller before this one (a power cut, a kill) left behind.
extern uint8_t export_handed_over;
extern time_t OldArchServerTime;

// The settings block the writer builds on every run (identification block
// binary, header line, settings text, ".:") and the archive job hands to the
// archive process on request; Settings_blok_size is its length, 4N + 117.
extern std::vector<uint8_t> Settings_blok;
extern int32_t Settings_blok_size;
// The SU's fast-archive counter at the last complete fast-archive fetch.
extern int32_t old_fast_arch_counter;
// The SU's record length once the reason its records are not copied (too
// long for the archive, or cut short in its replies) has been said; 0 else.
extern uint16_t record_len_told;

// The archive process and its two pipes, created before its fork so that both
// processes hold all four ends: commands and the settings block go down
// archive_pipes_RD_Waj, answers come up archive_pipes_Raj_WD. -1 when absent.
extern pid_t archive_daemon_process_pid;
extern int archive_pipes_RD_Waj[2];
extern int archive_pipes_Raj_WD[2];

// Everything above back to a freshly started poller's values.
void poller_state_reset();
