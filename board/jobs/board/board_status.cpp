#include "jobs/board/board_status.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "base/archive_files.h"
#include "base/archive_messages.h"
#include "base/last_export.h"
#include "base/register_map.h"
#include "common/platform.h"
#include "jobs/board/board_process.h"

namespace {

// The writer appends at most once in its ten-second period.
constexpr time_t RECORDS_RECOUNT_S = 10;

// Online once the SU's identification has come: before it, the address and
// type in the map are the start values, no SU's.
bool su_online() { return DataRegs[DW_CONNECTION] == 1 && (DataRegs[DW_STATUS] & 1u) == 0; }

// The SCADA line's baud rate by its speed index, as the line is opened with;
// an unknown index opens at the line's default, 19200.
int scada_baud(int index) {
    static constexpr std::array<int, 7> BAUD = {1200, 2400, 4800, 9600, 19200, 57600, 115200};
    return index >= 0 && index < static_cast<int>(BAUD.size()) ? BAUD[static_cast<size_t>(index)] : 19200;
}

uint32_t su_key() {
    return static_cast<uint32_t>(DataRegs[DW_CONNECTION] & 0xFF) << 24 | static_cast<uint32_t>(DataRegs[DW_SU_ADDRESS] & 0xFF) << 16 |
           DataRegs[DW_SU_TYPE];
}

long long records_held() {
    const int r = DataRegs[DW_RECORD_LEN];
    if (r < 1 || r > MAX_RECORD_LEN || !archive_holds_records_of(r)) return -1;
    const uint64_t chars = archive_file_size(archive_path("old_zrn_arch")) + archive_file_size(archive_path("zrn_arch"));
    return static_cast<long long>(chars / (4ULL * static_cast<uint64_t>(r)));
}

// An export's end as the poller relays it: the outcome the archive process
// left, stamped with the board's time of day.
void note_export_end(BoardProcess& board) {
    const std::string line = read_last_export();  // "sdb ok", "sdb failed (...)"
    const time_t t = plat::now();
    tm local{};
    localtime_r(&t, &local);
    char at[8];
    snprintf(at, sizeof at, "%02d:%02d", local.tm_hour, local.tm_min);
    const size_t blank = line.find(' ');
    if (line.empty() || blank == std::string::npos)
        board.shown.last_export = std::string(at) + ": failed";
    else
        board.shown.last_export = std::string(at) + " on " + line.substr(0, blank) + ": " + line.substr(blank + 1);
    ++board.shown.exports;
}

// What the text is made of, as it stands: no call leaves the process.
BoardProcess::Shown::Inputs status_inputs(const BoardProcess& board) {
    BoardProcess::Shown::Inputs in;
    const bool online = su_online();
    in.su = online ? 1 : board.shown.su_was_online ? 2 : 0;
    if (in.su != 0) in.address = DataRegs[DW_SU_ADDRESS];
    if (online) in.type = DataRegs[DW_SU_TYPE];
    if (board.serial_port_slave >= 0) in.scada_rate = board.old_asu_data_rate;
    in.records = board.shown.records;
    in.exports = board.shown.exports;
    return in;
}

}  // namespace

std::string status_text(const BoardProcess& board) {
    const BoardProcess::Shown::Inputs in = status_inputs(board);
    char su[64];
    if (in.su == 1)
        snprintf(su, sizeof su, "SU %d online, type %d", in.address, in.type);
    else if (in.su == 2)
        snprintf(su, sizeof su, "SU %d lost, searching", in.address);
    else
        snprintf(su, sizeof su, "searching for the SU");
    char scada[32];
    if (in.scada_rate >= 0)
        snprintf(scada, sizeof scada, "SCADA %d Bd", scada_baud(in.scada_rate));
    else
        snprintf(scada, sizeof scada, "no SCADA");
    std::string text = std::string(su) + "; " + scada;
    if (in.records >= 0) text += "; records " + std::to_string(in.records) + " held";
    text += board.shown.last_export.empty() ? "; no export" : "; last export " + board.shown.last_export;
    return text;
}

void status_job(BoardProcess& board, time_t now) {
    BoardProcess::Shown& s = board.shown;
    if (su_online()) s.su_was_online = true;
    const uint16_t archive_status = DataRegs[DW_ARCHIVE_STATUS];
    if (archive_status != s.archive_status) {
        if (archive_status == EXPORT_ENDED) note_export_end(board);
        s.archive_status = archive_status;
    }
    // A clock set back counts again at once, one set forward early: once each.
    const uint32_t key = su_key();
    if (key != s.su_key || s.records_at == 0 || now < s.records_at || now - s.records_at >= RECORDS_RECOUNT_S) {
        s.su_key = key;
        s.records_at = now == 0 ? 1 : now;
        s.records = records_held();
    }
    const BoardProcess::Shown::Inputs in = status_inputs(board);
    if (s.sent && in == s.inputs) return;
    s.inputs = in;
    s.sent = true;
    std::string text = status_text(board);
    if (text == s.text) return;
    s.text = std::move(text);
    plat::notify(("STATUS=" + s.text).c_str());
}
