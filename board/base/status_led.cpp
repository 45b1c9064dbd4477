#include "base/status_led.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "base/process_env.h"
#include "common/gpio.h"
#include "common/reboot_record.h"

namespace {

int32_t retNportpin = -1;  // the status LED's GPIO line
bool g_held = false;
volatile sig_atomic_t g_child_holds = 0;

void on_child_hold(int) { g_child_holds = 1; }
int g_shown = -1;  // what the hold rhythm last wrote, so each edge is one write

}  // namespace

void led_line_set(int32_t gpio) { retNportpin = gpio; }

void led_pin_init() {
    if (!gpio_export(retNportpin)) {
        printf("Cannot open GPIO export for gpio%d\n", retNportpin);
        return;
    }
    if (!gpio_set_direction(retNportpin, "out")) printf("Cannot open GPIO direction for gpio%d\n", retNportpin);
}

void led_driver(int value) {
    if (g_held || g_child_holds != 0) return;
    if (!gpio_set_value(retNportpin, value)) printf("Cannot open GPIO value for gpio%d\n", retNportpin);
}

void led_hold() { g_held = true; }

void led_show_hold() {
    const int on = rebootrec::hold_led_on(rebootrec::steady_ms()) ? 1 : 0;
    if (on == g_shown) return;
    g_shown = on;
    // A missing line was reported at every pass before; the rhythm stays quiet.
    gpio_set_value(retNportpin, on);
}

void led_yield_to_held_child() {
    struct sigaction sa {};
    sa.sa_handler = on_child_hold;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
}

void led_claim_from_board_process() {
    if (board_process_pid > 0 && board_process_pid != getpid()) kill(board_process_pid, SIGUSR1);
}
