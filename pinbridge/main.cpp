// pinbridge: serves the GPIO pins of the pin map over Modbus TCP, input pins
// as discrete inputs and output pins as coils.
#include <cstdio>

#include "gpio.h"
#include "options.h"
#include "pinmap.h"
#include "server.h"

namespace {

// Whatever way main leaves, the socket, context, mapping and GPIO backend go.
struct Teardown {
    ~Teardown()
    {
        serverRelease();
        gpioClose();
    }
};

}  // namespace

int main(int argc, char* argv[])
{
    // Each line reaches a pipe or a journal as it is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    Options options;
    const int usageStatus = parseOptions(argc, argv, options);
    if (usageStatus != kOptionsRun)
        return usageStatus;

    Teardown teardown;
    if (!gpioOpen(options.gpio))
        return 1;

    std::printf("Valdor pinbridge slave\n");
    readConfig(options.config);
    if (!serverCreate(options.port))
        return -1;
    gpio_backend->wiringPiSetupPhys();
    setPinModes();
    if (!serverListen(options.port))
        return -1;
    return serverRun(!options.quiet);
}
