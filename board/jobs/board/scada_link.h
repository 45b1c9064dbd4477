// The SCADA link in the board process: the board as Modbus RTU slave on the
// SCADA line, answering under the SU's address. A request is taken from the
// line, answered by the dispatcher, and the reply sent back.
#pragma once

#include "jobs/board/board_process.h"
#include "rtu/frame.h"

int modbus_slave_job(BoardProcess& board);
int response_from_modbus_network(BoardProcess& board, FrameBuf buf, int* len);
// Closes and reopens the SCADA line at the SU's speed; restarts the board when
// it will not open.
void reopen_slave_port(BoardProcess& board);
// Answers one accepted request on the SCADA line, then the line's pause.
int board_modbus_funk(BoardProcess& board, int len, FrameBuf buf);
