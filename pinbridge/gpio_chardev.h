// GPIO through the kernel's character device (/dev/gpiochipN) with
// libgpiod, the interface every current board's kernel has. Without a
// target the chip is the pin controller of the 40-pin header and pins are
// physical header pins; with one (a path, a gpiochipN name or a label)
// pins are line offsets on that chip, for other boards. A pin's line is
// requested when its mode is first set and held until the backend closes.
#ifndef PINBRIDGE_GPIO_CHARDEV_H
#define PINBRIDGE_GPIO_CHARDEV_H

#include "gpio.h"

// Who holds the lines, as gpioinfo shows them.
constexpr const char* kChardevConsumer = "pinbridge";

// Absent when no chip is the one wanted.
extern const GpioBackend kChardevBackend;

#endif
