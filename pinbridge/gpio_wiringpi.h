// GPIO through the board's wiringPi library, loaded at run time so that the
// bridge builds and packages without it and only needs it on the board.
// Pins are physical header numbers (wiringPiSetupPhys).
#ifndef PINBRIDGE_GPIO_WIRINGPI_H
#define PINBRIDGE_GPIO_WIRINGPI_H

#include "gpio.h"

// The target is not used. Absent when the dynamic loader finds no wiringPi
// library.
extern const GpioBackend kWiringPiBackend;

#endif
