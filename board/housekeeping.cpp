#include "main.h"

// Housekeeping comes with the poller: until then the SCADA line is never opened.
int server_job() { return 0; }
