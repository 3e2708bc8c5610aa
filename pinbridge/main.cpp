// pinbridge: serves the GPIO pins of the pin map over Modbus TCP, input pins
// as discrete inputs and output pins as coils.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "exit_status.h"
#include "failsafe.h"
#include "bridge.h"
#include "diagnostics.h"
#include "gpio.h"
#include "map_check.h"
#include "options.h"
#include "pinmap.h"
#include "refresh.h"
#include "registers.h"
#include "server.h"
#include "service_notify.h"
#include "signals.h"
#include "standard_descriptors.h"
#include "tls.h"

namespace {

void printBanner()
{
    std::printf("Valdor pinbridge slave\n");
}

}  // namespace

int main(int argc, char* argv[])
{
    // Before anything is opened: started with one of them closed, the
    // bridge would have its listening socket or the pin map given that
    // number, and its trace written into it.
    if (!OpenStandardDescriptors()) {
        warnErrno("cannot open /dev/null for a closed standard descriptor");
        return kExitBackend;
    }
    // Each line reaches a pipe or a journal as it is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    Options options;
    const int usageStatus = parseOptions(argc, argv, options);
    if (usageStatus != kOptionsRun)
        return usageStatus;
    if (options.check)
        return checkStartUp(options, stdout, stderr) == 0 ? kExitOk : kExitCheckWarned;

    // Ignored, not caught: a reader of standard output that goes (head, a
    // journal that restarts) and a client that resets while its answer is
    // sent would otherwise end the bridge, as modbus_reply sends without
    // MSG_NOSIGNAL. Such a write fails with EPIPE; the trace is lost, the
    // serving goes on. The bridge starts no program that would inherit it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    // Read before anything else could change the environment.
    ServiceWatchdog watchdog = ServiceWatchdogRequested();

    // Before anything is opened, so that a Ctrl-C or a stop during start-up
    // ends the bridge through the teardown like one while serving.
    StopSignals stop;
    if (!stopSignalsOpen(stop))
        return kExitBackend;
    // Made after the stop signals, so that it goes before them: whatever
    // way main leaves, SIGINT and SIGTERM stay blocked through its
    // teardown, and a second Ctrl-C or stop cannot cut it short.
    Bridge bridge;
    // Before any pin is touched: a bridge that was meant to serve TLS and
    // cannot must not serve at all.
    if (!options.tls.cert.empty()) {
        bridge.tls = std::make_unique<TlsServer>();
        std::string why;
        const int tlsStatus = tlsOpen(options.tls, *bridge.tls, why);
        if (tlsStatus != 0) {
            warn("%s", why.c_str());
            return tlsStatus;
        }
    }
    if (!gpioOpen(options.gpio, bridge.gpio))
        return kExitBackend;

    // Where setting the modes requests the pins' lines, a line the bridge
    // cannot have ends it before it announces itself; the map, which names
    // the lines, then comes before the banner.
    const bool modesBeforeBanner = bridge.gpio.backend->requestsLines;
    if (!modesBeforeBanner)
        printBanner();
    // The map may be long, on a slow file system, or a FIFO that nobody
    // writes yet: its reading waits for the stop signals too.
    const MapWait mapWait = {&stop};
    const int mapError = readConfig(bridge.gpios, options.config, &mapWait);
    if (stopSignalsCheck(stop))
        return stopSignalsStatus(stop);
    std::string refusal;
    if (!checkPinOptions(options, bridge.gpios, bridge.gpio.backend->watchEdges != nullptr, refusal)) {
        warn("%s", refusal.c_str());
        return kExitUsage;
    }
    if (!serverCreate(bridge, options.port))
        return kExitListen;
    if (!setPinModes(bridge.gpio, bridge.gpios))
        return kExitBackend;
    // The edges and the lines requested together are refused as a mode
    // is: before the banner where the modes come before it.
    bridge.counters = countersFor(options, bridge.gpios);
    if (!countersWatch(bridge.counters, bridge.gpio))
        return kExitBackend;
    if (bridge.gpio.backend->commitModes != nullptr && !bridge.gpio.backend->commitModes(bridge.gpio.context))
        return kExitBackend;
    if (modesBeforeBanner)
        printBanner();
    if (stopSignalsCheck(stop))
        return stopSignalsStatus(stop);
    const int inputRegisters = usesExtraRegisters(options) ? kExtendedInputRegisters : kTableSize;
    if (!serverListen(bridge, options.tlsOnly ? 0 : options.port, options.listen, inputRegisters))
        return kExitListen;
    if (bridge.tls && !serverListenTls(bridge, options.tlsPort, options.listen))
        return kExitListen;
    // Armed from here: a master that never comes trips it as one that
    // goes. The outputs start safe, driven by serverRun's first refresh.
    bridge.failsafe = failsafeConfigure(options, bridge.gpios, std::chrono::steady_clock::now());
    if (failsafeOn(bridge.failsafe)) {
        failsafeSetSafeCoils(bridge.failsafe, bridge.gpios, bridge.mapping.get());
        failsafePublish(bridge.failsafe, bridge.mapping.get());
        // Every output driven by the first refresh, not only those whose
        // coil differs from a level taken for 0: a backend may find a pin
        // high (wiringPi leaves a pin as it was) that must start safe.
        for (_gpio& record : bridge.gpios)
            if (record.direction == "O")
                record.value = -1;
    }
    ServeLimits limits;
    limits.allow = options.filtered ? &options.allow : nullptr;
    limits.maxClients = options.maxClients;
    limits.idleTimeout = options.idleTimeout;
    limits.keepalive = options.keepalive;
    // For systemctl status.
    std::string serving = "Serving ";
    serving += std::to_string(bridge.gpios.size());
    if (!options.tlsOnly) {
        serving += " pins on port ";
        serving += std::to_string(options.port);
    }
    if (bridge.tls) {
        serving += options.tlsOnly ? " pins on TLS port " : ", TLS on port ";
        serving += std::to_string(options.tlsPort);
    }
    // The reason beside the count: "Serving 0 pins" alone reads as a map
    // without entries.
    if (mapError == ENOENT)
        serving += ": the pin map " + options.config + " is missing";
    else if (mapError != 0)
        serving += ": the pin map " + options.config + " cannot be read (" + std::strerror(mapError) + ")";
    NotifyReady(watchdog, serving.c_str());
    const int exitStatus = serverRun(bridge, stop, !options.quiet, limits, &watchdog, serving);
    NotifyStopping();
    return exitStatus;
}
