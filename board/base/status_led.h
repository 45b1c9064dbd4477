// The status LED on line retNportpin: on while SU data arrive, off otherwise.
#pragma once

// Makes the LED line an output; failures are reported and the board runs without its LED.
void led_pin_init();
// "1" for value 1, "0" for anything else.
void led_driver(int value);
