// The simulated header, for trying the bridge, demonstrations and tests on
// a machine without a board: a small file that holds the levels of pins 0
// to 63, a newline, their modes, a newline. It is mapped shared, so that
// another process sees output levels as soon as they are written and sets
// input levels by writing their bytes.
#ifndef PINBRIDGE_GPIO_SIM_H
#define PINBRIDGE_GPIO_SIM_H

#include <string>

#include "gpio_backend.h"

constexpr int kSimPins = 64;
constexpr int kSimModeOffset = kSimPins + 1;
constexpr int kSimFileSize = 2 * (kSimPins + 1);

// The target is the file, created with every level low and no mode set
// when it does not exist.
extern const GpioBackend kSimBackend;

// The reason the backend's open would give for refusing path, found without
// creating, opening or mapping anything: a file that is there is looked at
// for its kind, size and permissions, one that is not would be created
// where its directory lets the bridge write. Empty when it would be taken.
std::string simFileRefusal(const std::string& path);

#endif
