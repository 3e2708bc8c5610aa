// GPIO through the kernel's character device (/dev/gpiochipN) with
// libgpiod, the interface every current board's kernel has. Without a
// target the chip is the pin controller of the 40-pin header and pins are
// physical header pins; with one (a path, a gpiochipN name or a label)
// pins are line offsets on that chip, for other boards. Setting a pin's
// mode records it, and finds a line that another consumer holds; the
// lines are requested at the commit of the modes (or at the first read or
// write without one), the inputs together and the outputs together, so
// that one ioctl reads or drives each request's lines. A line watched for
// edges is requested alone. Every line is held until the backend closes.
#ifndef PINBRIDGE_GPIO_CHARDEV_H
#define PINBRIDGE_GPIO_CHARDEV_H

#include <memory>
#include <string>

#include "gpio_backend.h"
#include "gpio_chips.h"

// Who holds the lines, as gpioinfo shows them.
constexpr const char* kChardevConsumer = "pinbridge";

// Absent when no chip is the one wanted.
extern const GpioBackend kChardevBackend;

// The chip target names (see chipPathOf), found and opened as the backend's
// open finds and opens it, with its device in path; no line is requested.
// For Absent, why says what was looked for; for Failed, the reason the
// open reports (empty when the listing of /dev has been reported already).
GpioOpened chardevFindChip(const std::string& target, std::string& path,
                           std::unique_ptr<gpiod_chip, ChipCloser>& chip, std::string& why);

// The offset of pin on a chip of lines lines that chip names: pin itself,
// or for the header (header true) the line of the GPIO the pin carries; -1
// with the reason in why for a pin without one.
int chardevLineOf(bool header, int lines, const std::string& chip, int pin, std::string& why);

// A pin in the messages: "header pin 12 (line 18 of gpiochip0
// [pinctrl-bcm2711])", "pin 5 (line 5 of ...)".
std::string chardevPinText(bool header, int pin, int offset, const std::string& chip);

// Why the line of pin (as chardevPinText shows it) cannot be requested
// while consumer, null or empty when it has no name, holds it.
std::string chardevHeldText(const std::string& pin, const char* consumer);

#endif
