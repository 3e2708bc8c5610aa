/*
 * Turns a Target into a running server that accepts connections on a loopback port. startTarget
 * prepares the files a bridge needs, asks the kernel for a free port, builds the command line for
 * it, starts the child and polls until a connection succeeds. Because the port is released before
 * the server binds it, a child that ends at once is retried on another port, whereas a server that
 * stays silent is killed and given up. The simulated header is a single file in the scratch
 * directory, so only one bridge may run there at a time.
 */
#include "bridge_targets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "stop_request.h"

namespace {

// The simulated header has pins 0 to 63; the inputs take the lower half.
constexpr int kSimHalf = 32;
// Bounds only the retries after a server that ended at start; other failures give up at the first
// attempt.
constexpr int kStartAttempts = 5;
constexpr std::chrono::milliseconds kReadyTimeout{10000};

// The size is part of the name, so maps of different sizes lie side by side in the scratch
// directory.
std::string pinMapName(int mappedPins)
{
    return "pinmap-" + std::to_string(mappedPins) + ".conf";
}

// The same path for every bridge target, which is why startTarget removes the file before each
// use.
std::string simHeaderPath(const ScratchDir& scratch)
{
    return scratch.file("header.sim");
}

bool isBridge(TargetKind kind)
{
    return kind == TargetKind::BridgeQuiet || kind == TargetKind::BridgeTrace;
}

// RAII for a plain socket.
struct Socket {
    int fd = -1;
    explicit Socket(int made) : fd(made) {}
    ~Socket()
    {
        if (fd != -1)
            close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

sockaddr_in loopback(int port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port the kernel has just handed out and taken back. Another program
// may take it before the server does; startTarget then tries another.
int freeLoopbackPort()
{
    Socket probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.fd == -1) {
        std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
        return 0;
    }
    // Port 0 lets the kernel choose. getsockname then writes the chosen port into address, and the
    // probe is closed on return, which frees the port for the server.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(probe.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || getsockname(probe.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "cannot find a free port on 127.0.0.1: %s\n", std::strerror(errno));
        return 0;
    }
    return ntohs(address.sin_port);
}

// The connection is closed again at once, so a server has already seen one short connection
// without a request when the load begins.
bool accepts(int port)
{
    Socket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.fd == -1)
        return false;
    const sockaddr_in address = loopback(port);
    return connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

enum class Readiness { Ready, Ended, TimedOut };

// Polls about every 10 ms. The child is checked before the port, because another program that took
// the port would accept the connection too. A requested stop also comes back as TimedOut, and the
// caller has to ask stopRequested to tell the two apart.
Readiness awaitReadiness(ChildProcess& server, int port)
{
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline && !stopRequested()) {
        if (!server.running())
            return Readiness::Ended;
        if (accepts(port))
            return Readiness::Ready;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Readiness::TimedOut;
}

std::vector<std::string> commandLine(const Target& target, const TargetPrograms& programs,
                                     const ScratchDir& scratch, int port)
{
    const std::string portText = std::to_string(port);
    switch (target.kind) {
    case TargetKind::Reference:
        return {programs.referenceServer, portText};
    case TargetKind::ReferenceNoDelay:
        return {programs.referenceServer, portText, "--nodelay"};
    case TargetKind::BridgeQuiet:
    // Both bridge kinds share the command line below and differ only in --quiet.
    case TargetKind::BridgeTrace:
        break;
    }
    std::vector<std::string> argv = {programs.pinbridge,
                                     "--config", scratch.file(pinMapName(target.mappedPins)),
                                     "--port", portText,
                                     "--gpio", "sim:" + simHeaderPath(scratch)};
    if (target.kind == TargetKind::BridgeQuiet)
        argv.push_back("--quiet");
    return argv;
}

}  // namespace

// For an odd count the extra entry is an input: 5 gives the inputs 0,I,0 and 1,I,1 and 2,I,2 and
// the outputs 32,O,0 and 33,O,1. Beyond 32 entries of one kind the pins repeat while the bits go
// on, so input 33 is on pin 1.
std::string pinMapText(int count)
{
    std::string text;
    const int inputs = (count + 1) / 2;
    const int outputs = count / 2;
    for (int i = 0; i < inputs; i++)
        text += std::to_string(i % kSimHalf) + ",I," + std::to_string(i) + "\n";
    for (int i = 0; i < outputs; i++)
        text += std::to_string(kSimHalf + i % kSimHalf) + ",O," + std::to_string(i) + "\n";
    return text;
}

// The tables print this in a column 26 characters wide, so a longer text would push the figures
// out of line.
std::string describeTarget(const Target& target)
{
    switch (target.kind) {
    case TargetKind::Reference:
        return "reference";
    case TargetKind::ReferenceNoDelay:
        return "reference TCP_NODELAY";
    case TargetKind::BridgeQuiet:
        return "pinbridge -q, " + std::to_string(target.mappedPins) + " pins";
    case TargetKind::BridgeTrace:
        return "pinbridge trace, " + std::to_string(target.mappedPins) + " pins";
    }
    return "?";
}

int startTarget(const Target& target, const TargetPrograms& programs, const ScratchDir& scratch,
                ChildProcess& server)
{
    if (isBridge(target.kind)) {
        // Every start sees the same header: all levels low, no modes.
        const std::string simFile = simHeaderPath(scratch);
        // A missing file is the normal case on the first start and is no error.
        if (unlink(simFile.c_str()) != 0 && errno != ENOENT) {
            std::fprintf(stderr, "cannot remove %s: %s\n", simFile.c_str(), std::strerror(errno));
            return 0;
        }
        if (!scratch.write(pinMapName(target.mappedPins), pinMapText(target.mappedPins)))
            return 0;
    }

    for (int attempt = 1; attempt <= kStartAttempts && !stopRequested(); attempt++) {
        const int port = freeLoopbackPort();
        if (port == 0)
            return 0;
        const std::vector<std::string> argv = commandLine(target, programs, scratch, port);
        // A program that cannot be launched will not do better on another port, so there is no
        // further attempt.
        if (!server.start(argv, "/dev/null"))
            return 0;
        switch (awaitReadiness(server, port)) {
        case Readiness::Ready:
            return port;
        case Readiness::Ended:
            // Most likely the port was taken in the meantime.
            std::fprintf(stderr, "%s on port %d ended at start (%s)%s\n", describeTarget(target).c_str(), port,
                         DescribeWaitStatus(server.waitStatus()).c_str(),
                         attempt < kStartAttempts ? "; trying another port" : "");
            // Leaves only the switch; the loop goes on with a newly chosen port.
            break;
        case Readiness::TimedOut:
            if (!stopRequested())
                std::fprintf(stderr, "%s on port %d does not accept connections after %lld ms\n",
                             describeTarget(target).c_str(), port,
                             static_cast<long long>(kReadyTimeout.count()));
            // Here the child may still be running, unlike after Ended, where running() has already
            // cleaned up.
            server.kill();
            return 0;
        }
    }
    return 0;
}
