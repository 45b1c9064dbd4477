#include "main.h"

// The SCADA link does nothing until its line has been opened.
int modbus_slave_job() {
    if (setup_complete == 0) return 0;
    return 0;
}
