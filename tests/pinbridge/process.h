// Helpers for the black-box tests: a child process with its output captured,
// a started bridge on a free port with a sim file, and a libmodbus client.
#ifndef PINBRIDGE_TESTS_PROCESS_H
#define PINBRIDGE_TESTS_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <modbus.h>

using namespace std::chrono_literals;

// Generous: the sanitizer build is slow and the tests run in parallel.
constexpr auto kTimeout = 30s;

// A directory removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
// Changes one byte in place, as the other side of a mapped file does.
void writeByte(const std::string& path, int offset, char byte);

int countOf(const std::string& text, const std::string& needle);

// A port that was free a moment ago on every IPv4 interface.
int freePort();

struct SpawnOptions {
    std::vector<std::string> env;  // NAME=VALUE added to or replacing the inherited ones
    // When set, the child starts with descriptors 3 to this one open on
    // /dev/null and room for more than FD_SETSIZE descriptors.
    int occupyFdsUpTo = 0;
};

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool start(const std::string& program, const std::vector<std::string>& args,
               const SpawnOptions& options = {});

    // Collects output until done() holds or the time-out ends; false on
    // time-out.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout);
    bool waitForOutput(const std::string& text, int count = 1);

    // Waits for the end and returns the exit status, or -1 when the process
    // was killed by a signal or did not end in time (it is then killed).
    int waitExit(std::chrono::milliseconds timeout = kTimeout);
    bool running();
    void signal(int sig);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    int termSignal() const { return termSignal_; }

private:
    void collect(int timeoutMs);
    bool reap(bool wait);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    int exitStatus_ = -1;
    int termSignal_ = 0;
};

struct BridgeSetup {
    std::vector<std::string> args;  // beyond -c, -p and -g
    bool sim = true;                // false: no -g, so the wiringpi backend
    std::string simContent;         // empty: the bridge creates the sim file
    SpawnOptions spawn;
};

// pinbridge on a free port with the pin map given and a sim file of its own.
class Bridge {
public:
    // Returns once the bridge listens; false when it did not get so far.
    bool start(const std::string& pinmap, const BridgeSetup& setup = {});

    std::string simFile() const { return dir.path("gpio.sim"); }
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
};

// The simulated header with every level '0' and every mode '-'.
std::string blankSim();

struct ModbusDeleter {
    void operator()(modbus_t* client) const;
};
using ModbusClient = std::unique_ptr<modbus_t, ModbusDeleter>;

// A connected libmodbus client with generous time-outs, or null.
ModbusClient connectClient(int port);

// A plain TCP connection to the bridge, or -1.
int connectRaw(int port);

#endif
