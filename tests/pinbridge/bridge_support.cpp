#include "bridge_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

void writeByte(const std::string& path, int offset, char byte)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd == -1 || pwrite(fd, &byte, 1, offset) != 1)
        std::perror(path.c_str());
    if (fd != -1)
        close(fd);
}

int listenOnFreePort(in_addr_t address, int backlog, int& port)
{
    port = 0;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(address);
    socklen_t length = sizeof(bound);
    if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 || listen(fd, backlog) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(bound.sin_port);
    return fd;
}

int freePort()
{
    int port = 0;
    const int fd = listenOnFreePort(INADDR_ANY, 1, port);
    if (fd != -1)
        close(fd);
    return port;
}

std::string blankSim()
{
    return std::string(64, '0') + "\n" + std::string(64, '-') + "\n";
}

bool hasGpioChips()
{
    glob_t found;
    const int status = glob("/dev/gpiochip*", 0, nullptr, &found);
    globfree(&found);
    return status == 0;
}

bool BridgeProcess::start(const std::string& pinmap, const BridgeSetup& setup)
{
    dir.write("pinmap.conf", pinmap);
    if (!setup.simContent.empty())
        WriteWholeFile(simFile(), setup.simContent);
    const auto& extra = setup.args;
    const bool quiet = std::find(extra.begin(), extra.end(), "-q") != extra.end()
                       || std::find(extra.begin(), extra.end(), "--quiet") != extra.end();

    // Another test may take the free port before the bridge binds it: then
    // try another one.
    for (int attempt = 0; attempt < 3; attempt++) {
        port = freePort();
        std::vector<std::string> args = {"-c", dir.file("pinmap.conf"), "-p", std::to_string(port)};
        if (setup.sim) {
            args.push_back("-g");
            args.push_back("sim:" + simFile());
        }
        if (setup.tlsPort) {
            tlsPort = freePort();
            args.push_back("--tls-port");
            args.push_back(std::to_string(tlsPort));
        }
        args.insert(args.end(), extra.begin(), extra.end());
        if (!process.start(PINBRIDGE_PATH, args, setup.spawn)) {
            std::fprintf(stderr, "bridge not started: %s\n", process.startError().c_str());
            return false;
        }

        // Quiet, the bridge prints nothing once it listens; a connection
        // that closes at once shows it is there.
        const bool up = process.waitFor([&] {
            if (!process.running())
                return true;
            if (!quiet)
                return CountOf(process.out(), "Reading finish\n") > 0;
            const int fd = connectRaw(port);
            if (fd == -1)
                return false;
            close(fd);
            return true;
        });
        if (up && process.running())
            return !quiet || process.waitForOutput("Connection closed on socket");
        if (process.exitCode() != 255 || CountOf(process.err(), "Unable to listen") == 0) {
            std::fprintf(stderr, "bridge ended at start-up with %d: %s\n", process.exitCode(), process.err().c_str());
            return false;
        }
    }
    return false;
}

char BridgeProcess::level(int pin) const
{
    const std::string content = ReadWholeFile(simFile());
    return pin >= 0 && pin < 64 && content.size() == 130 ? content[pin] : '?';
}

char BridgeProcess::mode(int pin) const
{
    const std::string content = ReadWholeFile(simFile());
    return pin >= 0 && pin < 64 && content.size() == 130 ? content[65 + pin] : '?';
}

void BridgeProcess::setLevel(int pin, char level) const
{
    writeByte(simFile(), pin, level);
}

int BridgeProcess::refreshes() const
{
    return CountOf(process.out(), "Reading finish\n");
}

bool BridgeProcess::waitRefreshes(int count)
{
    return process.waitFor([&] { return refreshes() >= count; });
}

void ModbusDeleter::operator()(modbus_t* client) const
{
    modbus_close(client);
    modbus_free(client);
}

ModbusClient connectClient(int port)
{
    ModbusClient client(modbus_new_tcp("127.0.0.1", port));
    if (!client)
        return nullptr;
    modbus_set_response_timeout(client.get(), 10, 0);
    if (modbus_connect(client.get()) == -1)
        return nullptr;
    return client;
}

int connectRaw(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}
