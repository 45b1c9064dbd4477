#include "main.h"

// No poller is forked yet; the board process runs on without one.
int ModbusDaemonStart() { return 0; }
