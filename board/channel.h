// Reader of the channel FIFO: frames from the poller into the register map.
#pragma once

#include <cstdint>

extern uint16_t modbus_master_absent_connection_counter;
extern uint16_t modbus_master_absent_connection_counter_max;
