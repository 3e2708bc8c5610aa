// GPIO through the board's wiringPi library, loaded at run time so that the
// bridge builds and packages without it and only needs it on the board.
// Pins are physical header numbers (wiringPiSetupPhys).
#ifndef PINBRIDGE_GPIO_WIRINGPI_H
#define PINBRIDGE_GPIO_WIRINGPI_H

#include <string>

#include "gpio_backend.h"

// The target is not used. Absent when the dynamic loader finds no wiringPi
// library.
extern const GpioBackend kWiringPiBackend;

// What the backend's open would make of the library: it is loaded and set
// up as the open does it (wiringPiSetupPhys reaches the pins but sets no
// mode and drives nothing), then unloaded. For Absent, why says what was
// looked for; for Failed, the reason the open would report.
GpioOpened wiringPiProbe(std::string& why);

#endif
