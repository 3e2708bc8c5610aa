#include "server.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "accept.h"
#include "exit_status.h"
#include "pinmap.h"
#include "refresh.h"
#include "request.h"
#include "signals.h"

modbus_t* ctx = nullptr;
modbus_mapping_t* mb_mapping = nullptr;
int server_socket = -1;

namespace {

// Connections the kernel holds for the bridge to take. With only a handful,
// a burst of clients (all masters coming back after a restart) has its
// connections dropped and retried a second or more later.
constexpr int kListenBacklog = 128;

// The client's frame buffer is set afresh when its socket number is next
// accepted.
void closeClient(int master_socket, fd_set& refset, int& fdmax, AcceptPolicy& policy)
{
    policy.connected--;
    // Closed before it is reported: whoever reads the line finds it gone.
    close(master_socket);
    std::printf("Connection closed on socket %d\n", master_socket);
    FD_CLR(master_socket, &refset);
    // Lower numbers no longer in use are still visited and found idle.
    if (master_socket == fdmax)
        fdmax--;
}

// Drops the clients whose frame has been cut off for longer than the byte
// time-out, or that have sent no whole request for longer than idle (when
// not zero), and gives the time until the next one would be dropped; max()
// when no client can be.
std::chrono::steady_clock::duration dropStalledClients(fd_set& refset, int& fdmax, std::vector<ClientFrames>& clients,
                                                       AcceptPolicy& policy, std::chrono::steady_clock::duration idle)
{
    using namespace std::chrono;
    const steady_clock::time_point now = steady_clock::now();
    steady_clock::duration next = steady_clock::duration::max();
    for (int fd = 0; fd <= fdmax; fd++) {
        if (fd == server_socket || !FD_ISSET(fd, &refset))
            continue;
        steady_clock::duration left = steady_clock::duration::max();
        if (clients[fd].count != 0)
            left = clients[fd].lastByteAt + kFrameByteTimeout - now;
        if (idle != steady_clock::duration::zero())
            left = std::min(left, clients[fd].lastRequestAt + idle - now);
        if (left == steady_clock::duration::max())
            continue;
        if (left <= steady_clock::duration::zero())
            closeClient(fd, refset, fdmax, policy);
        else if (left < next)
            next = left;
    }
    return next;
}

// pselect's time-out for waiting at most wait, in storage; null, no
// time-out, for max(). A nanosecond over, so that the wake-up comes after
// the deadline rather than just before it.
const timespec* timeoutOf(std::chrono::steady_clock::duration wait, timespec& storage)
{
    using namespace std::chrono;
    if (wait == steady_clock::duration::max())
        return nullptr;
    const long long ns = duration_cast<nanoseconds>(wait).count() + 1;
    storage.tv_sec = static_cast<time_t>(ns / 1000000000);
    storage.tv_nsec = static_cast<long>(ns % 1000000000);
    return &storage;
}

void closeClients(const fd_set& refset, int fdmax)
{
    for (int fd = 0; fd <= fdmax; fd++)
        if (fd != server_socket && FD_ISSET(fd, &refset))
            close(fd);
}

}  // namespace

bool serverCreate(int port)
{
    ctx = modbus_new_tcp("0.0.0.0", port);
    if (ctx == nullptr) {
        std::fprintf(stderr, "Unable to create the Modbus context: %s\n", modbus_strerror(errno));
        return false;
    }
    return true;
}

bool listenAddress(const std::string& text, sockaddr_storage& address, std::string& why)
{
    address = {};
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
    const size_t percent = text.find('%');
    const std::string literal = text.substr(0, percent);
    if (inet_pton(AF_INET, literal.c_str(), &ipv4->sin_addr) == 1) {
        ipv4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, literal.c_str(), &ipv6->sin6_addr) == 1) {
        ipv6->sin6_family = AF_INET6;
    } else {
        why = "an IPv4 or IPv6 address";
        return false;
    }
    const bool linkLocal = address.ss_family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&ipv6->sin6_addr);
    if (percent == std::string::npos) {
        if (linkLocal)
            why = "a link-local address needs a zone, as in " + literal + "%eth0";
        return !linkLocal;
    }
    if (!linkLocal) {
        why = "only a link-local IPv6 address takes a zone";
        return false;
    }
    const std::string zone = text.substr(percent + 1);
    if (zone.empty()) {
        why = "no zone after '%'";
        return false;
    }
    // Digits alone are the interface's number, as `ip link` shows it.
    unsigned index = 0;
    if (zone.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long number = std::strtoul(zone.c_str(), nullptr, 10);
        char name[IF_NAMESIZE];
        if (number <= UINT_MAX && if_indextoname(static_cast<unsigned>(number), name) != nullptr)
            index = static_cast<unsigned>(number);
    } else {
        index = if_nametoindex(zone.c_str());
    }
    if (index == 0) {
        why = "no interface '" + zone + "'";
        return false;
    }
    ipv6->sin6_scope_id = index;
    return true;
}

namespace {

// The listening socket on address, or -1 with errno set. modbus_tcp_listen
// binds IPv4 only; made here, a "::" socket is dual-stack whatever the
// system's bindv6only default says.
int listenOn(const std::string& address, int port)
{
    sockaddr_storage bound;
    std::string why;
    if (!listenAddress(address, bound, why)) {
        errno = EINVAL;
        return -1;
    }
    socklen_t length;
    if (bound.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&bound)->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in);
    } else {
        reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in6);
    }
    const int fd = socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    const int on = 1;
    const int off = 0;
    // A restart must not wait for the old connections' TIME_WAIT to pass.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1
        || (bound.ss_family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == -1)
        || bind(fd, reinterpret_cast<sockaddr*>(&bound), length) == -1 || listen(fd, kListenBacklog) == -1) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

bool serverListen(int port, const std::string& address)
{
    mb_mapping = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
    if (mb_mapping == nullptr) {
        std::fprintf(stderr, "Failed to allocate the mapping: %s\n", modbus_strerror(errno));
        return false;
    }
    server_socket = listenOn(address, port);
    if (server_socket == -1) {
        std::fprintf(stderr, "pinbridge: Unable to listen TCP connection on port %d: %s\n", port,
                     std::strerror(errno));
        return false;
    }
    if (!setNonBlocking(server_socket)) {
        std::perror("pinbridge: Unable to listen TCP connection");
        return false;
    }
    spareOpen();
    // Only reachable when the process starts with nearly a thousand
    // descriptors open; the socket set could not hold the socket.
    if (server_socket >= FD_SETSIZE) {
        std::fprintf(stderr, "pinbridge: Unable to listen TCP connection: socket %d does not fit the socket set\n",
                     server_socket);
        return false;
    }
    return true;
}

int serverRun(const Gpio& gpio, StopSignals& stop, bool trace, const ServeLimits& limits, ServiceWatchdog* watchdog)
{
    // Opened before the listening socket, it fits whenever that does; only
    // a descriptor below it that was closed in between could leave it out.
    if (stop.fd.get() >= FD_SETSIZE) {
        std::fprintf(stderr, "pinbridge: the descriptor for SIGINT and SIGTERM, %d, does not fit the socket set\n",
                     stop.fd.get());
        return kExitBackend;
    }
    AcceptPolicy policy;
    policy.allow = limits.allow;
    policy.maxClients = limits.maxClients;
    policy.keepalive = limits.keepalive;
    const std::chrono::steady_clock::duration idle = std::chrono::seconds(limits.idleTimeout);
    fd_set refset;
    FD_ZERO(&refset);
    FD_SET(server_socket, &refset);
    int fdmax = server_socket;
    // What each client has sent of its next frame, by socket number.
    std::vector<ClientFrames> clients(FD_SETSIZE);

    int status;
    for (;;) {
        if (!gpioRefresh(gpio, mb_mapping, trace)) {
            status = kExitBackend;
            break;
        }

        std::chrono::steady_clock::duration wait = dropStalledClients(refset, fdmax, clients, policy, idle);
        if (watchdog != nullptr) {
            NotifyAlive(*watchdog);
            wait = std::min(wait, UntilNextAlive(*watchdog));
        }
        timespec storage;
        const timespec* timeout = timeoutOf(wait, storage);
        // The signals' descriptor is waited on, never served: it stays out
        // of refset, whose other members are the clients.
        fd_set rdset = refset;
        FD_SET(stop.fd.get(), &rdset);
        const int ready = pselect(std::max(fdmax, stop.fd.get()) + 1, &rdset, nullptr, nullptr, timeout, nullptr);
        if (ready > 0 && FD_ISSET(stop.fd.get(), &rdset)) {
            if (stopSignalsCheck(stop)) {
                status = stopSignalsStatus(stop);
                break;
            }
            FD_CLR(stop.fd.get(), &rdset);
        }
        if (ready == -1) {
            if (errno == EINTR)
                continue;
            std::perror("Server select() failure.");
            status = kExitBackend;
            break;
        }

        // A request may have waited long since the refresh above; answer it
        // with levels sampled now.
        if (!gpioRefreshInputs(gpio, mb_mapping)) {
            status = kExitBackend;
            break;
        }

        // fdmax is read at every step: accepting raises it, closing lowers it.
        ClientState state = ClientState::Open;
        for (int master_socket = 0; master_socket <= fdmax && state != ClientState::PinFailed; master_socket++) {
            if (!FD_ISSET(master_socket, &rdset))
                continue;
            if (master_socket == server_socket) {
                acceptWaiting(server_socket, refset, fdmax, clients, policy);
                continue;
            }
            state = serveReadable(master_socket, clients[master_socket], ctx, mb_mapping, &gpio);
            if (state == ClientState::Closed)
                closeClient(master_socket, refset, fdmax, policy);
        }
        if (state == ClientState::PinFailed) {
            status = kExitBackend;
            break;
        }
    }

    closeClients(refset, fdmax);
    return status;
}

void serverRelease()
{
    spareClose();
    if (server_socket != -1)
        close(server_socket);
    server_socket = -1;
    if (ctx != nullptr)
        modbus_free(ctx);
    ctx = nullptr;
    if (mb_mapping != nullptr)
        modbus_mapping_free(mb_mapping);
    mb_mapping = nullptr;
}
