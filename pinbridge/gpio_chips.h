// Finding a GPIO chip among the character devices: the one of the 40-pin
// header by its pin controller's label, or the one a user names by its
// gpiochipN name or its label. The choice is made on a list of what the
// devices are, so that it can be tried on any list; listChips makes the
// list of the machine's own.
#ifndef PINBRIDGE_GPIO_CHIPS_H
#define PINBRIDGE_GPIO_CHIPS_H

#include <string>
#include <vector>

struct gpiod_chip;

// For a chip that gpiod_chip_open gave: closing it releases the lines
// requested on it.
struct ChipCloser {
    void operator()(gpiod_chip* chip) const;
};

// What the bridge knows of one chip device before it chooses one.
struct ChipEntry {
    std::string path;   // /dev/gpiochip0
    std::string label;  // the chip's label; empty when it could not be opened
    int openError = 0;  // errno of opening it, 0 when it opened
};

// "gpiochip0 [pinctrl-bcm2711]", as gpiodetect shows a chip.
std::string chipText(const ChipEntry& chip);
// The same for a chip that is open.
std::string chipText(gpiod_chip* chip);

// "pin 70 is not a line of gpiochip0 [...], which has lines 0 to 53": why
// pin is none of the count numbered units (a chip's lines, a simulated
// header's pins) of what text names.
std::string pinBeyondUnits(int pin, const char* unit, const std::string& text, int count);

// Why path could not be opened as a GPIO chip, with what a refused user
// needs.
std::string chipOpenError(const std::string& path, int error);

// The GPIO chips among the gpiochip* devices of dir, in number order, each
// opened for its label; a device that turns out to be no GPIO chip is left
// out. Returns false after reporting when dir cannot be read.
bool listChips(const std::string& dir, std::vector<ChipEntry>& chips);

enum class ChipFound {
    Yes,
    Absent,  // none of the chips is the one wanted
    Failed,  // the choice cannot be made: two chips fit, or one that might could not be opened
};

// Chooses among chips the one whose name (gpiochip1) or label is wanted,
// or for an empty wanted the header's pin controller, and sets path to
// it. For Absent and Failed, message says why, and what chips there are.
ChipFound findChip(const std::vector<ChipEntry>& chips, const std::string& wanted, std::string& path,
                   std::string& message);

// The device of the chip that target names, as chardev:CHIP does: a path
// is taken as it is; a name, a label, or nothing for the header's chip, is
// looked for among the chips of /dev. For Absent and Failed, message says
// why, or is empty when the listing of /dev has already been reported.
ChipFound chipPathOf(const std::string& target, std::string& path, std::string& message);

#endif
