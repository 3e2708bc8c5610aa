#include "gpio.h"

#include <cstdio>

#include "gpio_chardev.h"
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
    std::fprintf(stderr,
                 "pinbridge: no GPIO to drive: %s, and %s; for another board name its chip with "
                 "--gpio chardev:CHIP, on a machine without a board use --gpio sim:FILE\n",
                 noWiringPi.c_str(), noChip.c_str());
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

Gpio::~Gpio()
{
    gpioClose(*this);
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
            std::fprintf(stderr, "pinbridge: %s; on a machine without a board use --gpio sim:FILE\n",
                         absence.c_str());
        break;
    case GpioKind::Chardev:
        if (openAs(kChardevBackend, choice.target, gpio, absence) == GpioOpened::Absent)
            std::fprintf(stderr, "pinbridge: %s%s\n", absence.c_str(),
                         choice.target.empty() ? "; for another board name its chip with --gpio chardev:CHIP" : "");
        break;
    case GpioKind::Sim:
        openAs(kSimBackend, choice.target, gpio, absence);
        break;
    }
    return gpio.backend != nullptr;
}

void gpioClose(Gpio& gpio)
{
    if (gpio.backend != nullptr)
        gpio.backend->close(gpio.context);
    gpio.backend = nullptr;
    gpio.context = nullptr;
}
