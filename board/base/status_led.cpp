#include "status_led.h"

#include <cstdio>

#include "gpio.h"
#include "board_state.h"

void led_pin_init() {
    if (!gpio_export(retNportpin)) {
        printf("Cannot open GPIO export for gpio%d\n", retNportpin);
        return;
    }
    if (!gpio_set_direction(retNportpin, "out")) printf("Cannot open GPIO direction for gpio%d\n", retNportpin);
}

void led_driver(int value) {
    if (!gpio_set_value(retNportpin, value)) printf("Cannot open GPIO value for gpio%d\n", retNportpin);
}
