#include "led.h"

// The LED line is prepared and driven once the GPIO helpers are in place.
void led_pin_init() {}
void led_driver(int) {}
