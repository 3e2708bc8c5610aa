#include "gpio.h"

#include <cstdio>

const _gpio_backend* gpio_backend = nullptr;

bool gpioOpen(const std::string& spec)
{
    gpioClose();
    const std::string simPrefix = "sim:";
    if (spec == "wiringpi")
        gpio_backend = gpioOpenWiringPi();
    else if (spec.compare(0, simPrefix.size(), simPrefix) == 0 && spec.size() > simPrefix.size())
        gpio_backend = gpioOpenSim(spec.substr(simPrefix.size()));
    else
        std::fprintf(stderr, "pinbridge: unknown GPIO backend '%s' (wiringpi or sim:FILE)\n",
                     spec.c_str());
    return gpio_backend != nullptr;
}

void gpioClose()
{
    if (gpio_backend == nullptr)
        return;
    gpio_backend->close();
    gpio_backend = nullptr;
}
