// hubwake: run once at boot, gives the USB hub's enable line its wake-up pulse.
#include <unistd.h>

#include <cstdio>

#include "common/cli.h"
#include "common/gpio.h"
#include "common/platform.h"

namespace {

constexpr const char* HUB_PIN = "PC0";
constexpr long HUB_LOW_US = 1000;

constexpr cli::About ABOUT = {
    "hubwake",
    "[--help | --version]",
    "Gives the USB hub's enable line (pin PC0) its wake-up pulse, once at boot.\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n",
};

}  // namespace

int main(int argc, char* argv[]) {
    // Answered before the pin is touched: a question must not pulse the hub.
    const cli::Ask ask = cli::probe(argc, argv, {});
    if (ask != cli::Ask::Run) return cli::answer(ask, ABOUT);
    if (!plat::init()) return 1;
    const int n = autoopredelalkaNpinporta(HUB_PIN, true);
    printf("retNportpin: %d\n", n);
    if (!gpio_export(n)) {
        printf("Cannot open GPIO export for gpio\n");
        return 1;
    }
    if (!gpio_set_direction(n, "out")) {
        printf("Cannot open GPIO direction for gpio%d\n", n);
        return 1;
    }
    const int value = gpio_open_value(n);
    if (value < 0) {
        printf("Cannot open GPIO value for gpio%d\n", n);
        return 1;
    }
    gpio_pulse_low(value, HUB_LOW_US);
    close(value);
    return 0;
}
