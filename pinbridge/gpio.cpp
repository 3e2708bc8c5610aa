#include "gpio.h"

#include <memory>

#include "diagnostics.h"
#include "gpio_chardev.h"
#include "gpio_chips.h"
#include "gpio_sim.h"
#include "gpio_wiringpi.h"

namespace {

// Whether text starts with prefix, and what follows it there.
bool startsWith(const std::string& text, const std::string& prefix, std::string& rest)
{
    if (text.compare(0, prefix.size(), prefix) != 0)
        return false;
    rest = text.substr(prefix.size());
    return true;
}

GpioOpened openAs(const GpioBackend& backend, const std::string& target, Gpio& gpio, std::string& absence)
{
    const GpioOpened opened = backend.open(target, &gpio.context, absence);
    if (opened == GpioOpened::Yes)
        gpio.backend = &backend;
    return opened;
}

// What gpioOpen says when the backend it tries is not there.
std::string noWiringPiText(const std::string& absence)
{
    return absence + "; on a machine without a board use --gpio sim:FILE";
}

std::string noChipText(const std::string& absence, const std::string& target)
{
    return absence + (target.empty() ? "; for another board name its chip with --gpio chardev:CHIP" : "");
}

std::string neitherText(const std::string& noWiringPi, const std::string& noChip)
{
    return "no GPIO to drive: " + noWiringPi + ", and " + noChip
           + "; for another board name its chip with --gpio chardev:CHIP, on a machine without a board use "
             "--gpio sim:FILE";
}

// wiringPi where the board has its library, as before the character
// device came; the header's chip otherwise. Only when neither is there is
// it an error, and then the message names both.
bool openAuto(Gpio& gpio)
{
    std::string noWiringPi;
    GpioOpened opened = openAs(kWiringPiBackend, "", gpio, noWiringPi);
    if (opened != GpioOpened::Absent)
        return opened == GpioOpened::Yes;
    std::string noChip;
    opened = openAs(kChardevBackend, "", gpio, noChip);
    if (opened != GpioOpened::Absent)
        return opened == GpioOpened::Yes;
    warn("%s", neitherText(noWiringPi, noChip).c_str());
    return false;
}

}  // namespace

bool gpioParseChoice(const std::string& text, GpioChoice& choice)
{
    std::string rest;
    GpioChoice parsed;
    if (text == "auto")
        parsed.kind = GpioKind::Auto;
    else if (text == "wiringpi")
        parsed.kind = GpioKind::WiringPi;
    else if (text == "chardev")
        parsed.kind = GpioKind::Chardev;
    else if (startsWith(text, "chardev:", rest) && !rest.empty())
        parsed = {GpioKind::Chardev, rest};
    else if (startsWith(text, "sim:", rest) && !rest.empty())
        parsed = {GpioKind::Sim, rest};
    else
        return false;
    choice = parsed;
    return true;
}

bool gpioOpen(const GpioChoice& choice, Gpio& gpio)
{
    gpioClose(gpio);
    std::string absence;
    switch (choice.kind) {
    case GpioKind::Auto:
        return openAuto(gpio);
    case GpioKind::WiringPi:
        if (openAs(kWiringPiBackend, "", gpio, absence) == GpioOpened::Absent)
            warn("%s", noWiringPiText(absence).c_str());
        break;
    case GpioKind::Chardev:
        if (openAs(kChardevBackend, choice.target, gpio, absence) == GpioOpened::Absent)
            warn("%s", noChipText(absence, choice.target).c_str());
        break;
    case GpioKind::Sim:
        openAs(kSimBackend, choice.target, gpio, absence);
        break;
    }
    return gpio.backend != nullptr;
}

GpioProbe gpioProbe(const GpioChoice& choice)
{
    GpioProbe probe;
    probe.kind = choice.kind;
    std::string why;
    GpioOpened opened = GpioOpened::Failed;
    switch (choice.kind) {
    case GpioKind::Auto: {
        // As openAuto goes: the chip only where no wiringPi loads.
        std::string noWiringPi;
        probe.kind = GpioKind::WiringPi;
        opened = wiringPiProbe(noWiringPi);
        if (opened != GpioOpened::Absent) {
            why = noWiringPi;
            break;
        }
        std::unique_ptr<gpiod_chip, ChipCloser> chip;
        probe.kind = GpioKind::Chardev;
        opened = chardevFindChip("", probe.chip, chip, why);
        if (opened == GpioOpened::Absent) {
            why = neitherText(noWiringPi, why);
            opened = GpioOpened::Failed;
        }
        break;
    }
    case GpioKind::WiringPi:
        opened = wiringPiProbe(why);
        if (opened == GpioOpened::Absent)
            why = noWiringPiText(why);
        break;
    case GpioKind::Chardev: {
        std::unique_ptr<gpiod_chip, ChipCloser> chip;
        opened = chardevFindChip(choice.target, probe.chip, chip, why);
        if (opened == GpioOpened::Absent)
            why = noChipText(why, choice.target);
        break;
    }
    case GpioKind::Sim:
        why = simFileRefusal(choice.target);
        opened = why.empty() ? GpioOpened::Yes : GpioOpened::Failed;
        break;
    }
    probe.opens = opened == GpioOpened::Yes;
    if (!probe.opens)
        probe.refusal = why;
    return probe;
}
