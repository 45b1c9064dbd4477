// Pin names ("PA9") to kernel GPIO numbers, and the sysfs GPIO steps.
#pragma once

// The kernel GPIO number of a pin name, or -1.
int autoopredelalkaNpinporta(const char* pin_name);
