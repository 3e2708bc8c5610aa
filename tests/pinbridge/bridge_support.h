// Helpers for the bridge's tests: a started bridge on a free port with a
// sim file, a libmodbus client and raw connections, on top of the shared
// child process and temporary directory.
#ifndef PINBRIDGE_TESTS_BRIDGE_SUPPORT_H
#define PINBRIDGE_TESTS_BRIDGE_SUPPORT_H

#include <netinet/in.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <modbus.h>

#include "child_process.h"

using namespace std::chrono_literals;

// Changes one byte in place, as the other side of a mapped file does.
void writeByte(const std::string& path, int offset, char byte);

// A port that was free a moment ago on every IPv4 interface.
// A TCP socket listening on a port of address (host order) that the kernel
// chose, with that port in port; -1 when none could be made.
int listenOnFreePort(in_addr_t address, int backlog, int& port);
int freePort();

// The signals that stop the bridge, each with the status it ends with:
// Ctrl-C's, and the service manager's stop, a clean one.
struct StopSignalStatus {
    int signo;
    int status;
};
constexpr StopSignalStatus kStopSignalStatuses[] = {{SIGINT, 2}, {SIGTERM, 0}};

struct BridgeSetup {
    std::vector<std::string> args;  // beyond -c, -p and -g
    bool sim = true;                // false: no -g (the auto backend) unless args give one
    std::string simContent;         // empty: the bridge creates the sim file
    bool tlsPort = false;           // true: --tls-port on a free port of its own too
    SpawnOptions spawn;
};

// pinbridge on a free port with the pin map given and a sim file of its own.
class BridgeProcess {
public:
    // Returns once the bridge listens; false when it did not get so far.
    bool start(const std::string& pinmap, const BridgeSetup& setup = {});

    std::string simFile() const { return dir.file("gpio.sim"); }
    char level(int pin) const;
    char mode(int pin) const;
    void setLevel(int pin, char level) const;

    // Refresh blocks printed so far; the bridge prints one at start-up and
    // one after each wake-up, before it sleeps in select again.
    int refreshes() const;
    bool waitRefreshes(int count);

    TempDir dir;
    ChildProcess process;
    int port = 0;
    int tlsPort = 0;  // 0: no --tls-port given
};

// The simulated header with every level '0' and every mode '-'.
std::string blankSim();

// Whether this machine has GPIO character devices: where it has none, the
// bridge's searches for the board's chip must come up empty.
bool hasGpioChips();

struct ModbusDeleter {
    void operator()(modbus_t* client) const;
};
using ModbusClient = std::unique_ptr<modbus_t, ModbusDeleter>;

// A connected libmodbus client with generous time-outs, or null.
ModbusClient connectClient(int port);

// A plain TCP connection to the bridge, or -1.
int connectRaw(int port);

#endif
