// The board's state as one line of the service's status (sd_notify STATUS=,
// what `systemctl status` shows): the SU, the SCADA line, the records held
// and the last export. The board process runs in the supervisor's unit and
// sends it itself; it is sent only when its text changes.
#pragma once

#include <ctime>
#include <string>

struct BoardProcess;

// Once a pass, at the pass's time `now`: a few comparisons, and nothing built
// or sent while what the line is made of stays as it was; the archive's size
// is counted when the SU changes and at most every ten seconds, the last
// export read once per export.
void status_job(BoardProcess& board, time_t now);
// The line for the board's state as it stands.
std::string status_text(const BoardProcess& board);
