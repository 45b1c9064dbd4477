#include "gpio.h"

// Not resolved yet: callers treat -1 as a board without that line.
int autoopredelalkaNpinporta(const char*) { return -1; }
