// The status LED on line retNportpin: on while SU data arrive, off otherwise;
// the hold rhythm instead while a reboot is held.
#pragma once

#include <cstdint>

// The LED's GPIO line as start-up found it; until then, and when none was
// found, -1. The poller and the archive process drive the line their board
// process found.
void led_line_set(int32_t gpio);
// Makes the LED line an output; failures are reported and the board runs without its LED.
void led_pin_init();
// "1" for value 1, "0" for anything else. Ignored while the hold rhythm shows.
void led_driver(int value);
// From now on only led_show_hold drives the LED, which nothing else may then
// overwrite with data flashes.
void led_hold();
// One step of the hold rhythm: the LED as it should be at this moment.
void led_show_hold();

// The board process leaves the LED to a child (the poller, the archive
// process) that holds a reboot and shows it: the child says so with SIGUSR1.
void led_yield_to_held_child();
// In the child that holds: tells the board process so.
void led_claim_from_board_process();
