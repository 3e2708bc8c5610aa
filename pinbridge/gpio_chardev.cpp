#include "gpio_chardev.h"

#include <gpiod.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "gpio_chips.h"
#include "gpio_header.h"

namespace {

struct Chardev {
    std::unique_ptr<gpiod_chip, ChipCloser> chip;
    bool header;       // pins are header pins, not line offsets
    std::string text;  // the chip as gpiodetect shows it, for messages
    std::vector<gpiod_line*> held;  // by line offset; null until requested
};

Chardev& chardevOf(void* context)
{
    return *static_cast<Chardev*>(context);
}

int lineOf(const Chardev& chardev, int pin, std::string& why)
{
    return chardevLineOf(chardev.header, static_cast<int>(chardev.held.size()), chardev.text, pin, why);
}

std::string pinText(const Chardev& chardev, int pin, int offset)
{
    return chardevPinText(chardev.header, pin, offset, chardev.text);
}

// The line of a pin whose mode has been set; null for any other pin, which
// the refresh never touches.
gpiod_line* heldLine(const Chardev& chardev, int pin, int& offset)
{
    std::string why;
    offset = lineOf(chardev, pin, why);
    return offset < 0 ? nullptr : chardev.held[offset];
}

void reportBusy(const Chardev& chardev, int pin, int offset, gpiod_line* line)
{
    const char* consumer = gpiod_line_update(line) == 0 ? gpiod_line_consumer(line) : nullptr;
    warn("%s", chardevHeldText(pinText(chardev, pin, offset), consumer).c_str());
}

bool chardevSetMode(void* context, int pin, int mode)
{
    Chardev& chardev = chardevOf(context);
    std::string why;
    const int offset = lineOf(chardev, pin, why);
    if (offset < 0) {
        warn("%s", why.c_str());
        return false;
    }
    const bool input = mode == kModeInput;
    const char* direction = input ? "input" : "output";
    gpiod_line*& held = chardev.held[offset];
    // A pin the map lists again keeps its line and takes the later mode,
    // as it does on the other backends. Changing a requested line's
    // direction needs a kernel of 5.5 or later; one in the same direction
    // is left as it is.
    if (held != nullptr) {
        if (gpiod_line_direction(held) == (input ? GPIOD_LINE_DIRECTION_INPUT : GPIOD_LINE_DIRECTION_OUTPUT))
            return true;
        const int changed = input ? gpiod_line_set_direction_input(held) : gpiod_line_set_direction_output(held, 0);
        if (changed != 0) {
            warnErrno("cannot make %s an %s", pinText(chardev, pin, offset).c_str(), direction);
            return false;
        }
        return true;
    }

    gpiod_line* line = gpiod_chip_get_line(chardev.chip.get(), static_cast<unsigned>(offset));
    if (line == nullptr) {
        warnErrno("cannot get %s", pinText(chardev, pin, offset).c_str());
        return false;
    }
    // Outputs start low, as their coils start at 0.
    const int requested = input ? gpiod_line_request_input(line, kChardevConsumer)
                                : gpiod_line_request_output(line, kChardevConsumer, 0);
    if (requested != 0) {
        const int error = errno;
        if (error == EBUSY)
            reportBusy(chardev, pin, offset, line);
        else
            warn("cannot request %s as an %s: %s", pinText(chardev, pin, offset).c_str(), direction,
                 std::strerror(error));
        return false;
    }
    held = line;
    return true;
}

int chardevRead(void* context, int pin)
{
    const Chardev& chardev = chardevOf(context);
    int offset = 0;
    gpiod_line* line = heldLine(chardev, pin, offset);
    if (line == nullptr)
        return 0;
    const int value = gpiod_line_get_value(line);
    if (value < 0)
        warnErrno("cannot read %s", pinText(chardev, pin, offset).c_str());
    return value;
}

bool chardevWrite(void* context, int pin, int value)
{
    const Chardev& chardev = chardevOf(context);
    int offset = 0;
    gpiod_line* line = heldLine(chardev, pin, offset);
    if (line == nullptr)
        return true;
    if (gpiod_line_set_value(line, value != 0 ? 1 : 0) != 0) {
        warnErrno("cannot drive %s", pinText(chardev, pin, offset).c_str());
        return false;
    }
    return true;
}

void chardevClose(void* context)
{
    delete static_cast<Chardev*>(context);
}

GpioOpened chardevOpen(const std::string& target, void** context, std::string& absence)
{
    std::string path;
    std::unique_ptr<gpiod_chip, ChipCloser> chip;
    std::string why;
    const GpioOpened found = chardevFindChip(target, path, chip, why);
    if (found == GpioOpened::Absent) {
        absence = why;
        return found;
    }
    if (found == GpioOpened::Failed) {
        if (!why.empty())
            warn("%s", why.c_str());
        return found;
    }
    auto chardev = std::make_unique<Chardev>();
    chardev->text = chipText(chip.get());
    chardev->held.assign(gpiod_chip_num_lines(chip.get()), nullptr);
    chardev->header = target.empty();
    chardev->chip = std::move(chip);
    *context = chardev.release();
    return GpioOpened::Yes;
}

}  // namespace

const GpioBackend kChardevBackend = {true,         chardevOpen, chardevSetMode, chardevRead, chardevWrite,
                                     chardevClose, nullptr,     nullptr,        nullptr,     nullptr,
                                     nullptr};

GpioOpened chardevFindChip(const std::string& target, std::string& path,
                           std::unique_ptr<gpiod_chip, ChipCloser>& chip, std::string& why)
{
    const ChipFound found = chipPathOf(target, path, why);
    if (found == ChipFound::Absent)
        return GpioOpened::Absent;
    if (found == ChipFound::Failed)
        return GpioOpened::Failed;
    chip.reset(gpiod_chip_open(path.c_str()));
    if (!chip) {
        why = chipOpenError(path, errno);
        return GpioOpened::Failed;
    }
    return GpioOpened::Yes;
}

int chardevLineOf(bool header, int lines, const std::string& chip, int pin, std::string& why)
{
    if (!header) {
        if (pin >= 0 && pin < lines)
            return pin;
        why = pinBeyondUnits(pin, "line", chip, lines);
        return -1;
    }
    const int gpio = headerGpio(pin);
    if (gpio == kHeaderOffPins)
        why = headerPinWithoutGpio(pin);
    else if (gpio == kHeaderPower)
        why = headerPinWithoutGpio(pin) + ", it has no GPIO line";
    else if (gpio >= lines)
        why = "header pin " + std::to_string(pin) + " is GPIO " + std::to_string(gpio) + ", beyond the "
              + std::to_string(lines) + " lines of " + chip;
    else
        return gpio;
    return -1;
}

std::string chardevPinText(bool header, int pin, int offset, const std::string& chip)
{
    return (header ? "header pin " : "pin ") + std::to_string(pin) + " (line " + std::to_string(offset) + " of "
           + chip + ")";
}

std::string chardevHeldText(const std::string& pin, const char* consumer)
{
    // The holder named, which is what the operator has to go after.
    if (consumer != nullptr && *consumer != '\0')
        return pin + " is held by another consumer, '" + consumer + "'";
    return pin + " is held by another consumer";
}
