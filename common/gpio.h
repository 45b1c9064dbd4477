// Pin names ("PA9") to kernel GPIO numbers, and the sysfs GPIO steps.
#pragma once

// The kernel GPIO number of a pin name, or -1. With echo_label_source the
// resolver also shows where the matching chip's label was read (hubwake does).
int autoopredelalkaNpinporta(const char* pin_name, bool echo_label_source = false);

// The sysfs steps. Each opens its file, writes, closes, and returns false only
// when the file could not be opened: the kernel refusing the write (a line that
// is already exported) is not a failure of the caller.
bool gpio_export(int gpio);
bool gpio_set_direction(int gpio, const char* direction);
bool gpio_set_value(int gpio, int value);  // "1" for 1, "0" otherwise

// The line's value file opened for reading and writing, or -1.
int gpio_open_value(int gpio);
// High, low for low_us, high again, each write on its own so the kernel sees
// every edge; leaves the line high.
void gpio_pulse_low(int value_fd, long low_us);
