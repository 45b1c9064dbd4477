// The status LED.
#pragma once

void led_pin_init();
void led_driver(int value);
