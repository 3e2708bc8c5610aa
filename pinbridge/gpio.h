// The GPIO layer: the four wiringPi calls the bridge makes, behind a small
// table of functions so that one binary can drive real pins through the
// board's wiringPi library or a simulated header kept in a file. The
// backend is chosen once at start-up by gpioOpen and stays until gpioClose.
#ifndef PINBRIDGE_GPIO_H
#define PINBRIDGE_GPIO_H

#include <string>

// wiringPi's mode values for pinMode.
constexpr int kModeInput = 0;
constexpr int kModeOutput = 1;

// Pins are physical header numbers once wiringPiSetupPhys has run.
struct _gpio_backend {
    int (*wiringPiSetupPhys)(void);
    void (*pinMode)(int pin, int mode);
    int (*digitalRead)(int pin);
    void (*digitalWrite)(int pin, int value);
    void (*close)(void);
};

// The backend in use; null before gpioOpen and after gpioClose.
extern const _gpio_backend* gpio_backend;

// spec is "wiringpi" or "sim:FILE". On failure the reason has been written
// to standard error and no backend is set.
bool gpioOpen(const std::string& spec);

// Releases the backend's library or mapping; safe to call when none is open.
void gpioClose();

// The two backends, for gpioOpen.
const _gpio_backend* gpioOpenWiringPi();
const _gpio_backend* gpioOpenSim(const std::string& path);

// The simulated header: levels of pins 0 to 63, a newline, their modes, a
// newline.
constexpr int kSimPins = 64;
constexpr int kSimModeOffset = kSimPins + 1;
constexpr int kSimFileSize = 2 * (kSimPins + 1);

#endif
