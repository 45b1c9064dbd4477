#include "channel.h"

#include "main.h"

uint16_t modbus_master_absent_connection_counter = 0;
uint16_t modbus_master_absent_connection_counter_max = 0;

// The poller's frames are not read yet: the channel reader comes with the poller.
int master_connection_job() { return 0; }
