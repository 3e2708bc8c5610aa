/*
 * Closes through the backend's own table, then clears both pointers.
 */
#include "gpio_backend.h"

Gpio::~Gpio()
{
    gpioClose(*this);
}

void gpioClose(Gpio& gpio)
{
    if (gpio.backend != nullptr)
        gpio.backend->close(gpio.context);
    gpio.backend = nullptr;
    gpio.context = nullptr;
}
