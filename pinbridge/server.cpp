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

#include "accept.h"
#include "client_table.h"
#include "counters.h"
#include "diagnostics.h"
#include "exit_status.h"
#include "failsafe.h"
#include "pinmap.h"
#include "refresh.h"
#include "request.h"
#include "signals.h"

namespace {

// Connections the kernel holds for the bridge to take. With only a handful,
// a burst of clients (all masters coming back after a restart) has its
// connections dropped and retried a second or more later.
constexpr int kListenBacklog = 128;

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

// The context of serverRun's answer hook: whom each request answered
// normally is told.
struct Answered {
    Failsafe* failsafe;
    Counters* counters;
    modbus_mapping_t* mapping;
    ServiceWatchdog* watchdog;  // null: no service manager to tell
    const std::string* serving;
};

void onAnswered(void* context, const uint8_t* frame, int length)
{
    Answered& answered = *static_cast<Answered*>(context);
    // A read of the discrete inputs has shown the latches it covered.
    countersAnswered(*answered.counters, frame, length, answered.mapping);
    const auto now = std::chrono::steady_clock::now();
    if (length <= kMbapLength || !failsafeFeed(*answered.failsafe, frame[kMbapLength], now))
        return;
    // At once, so that a request that came in the same read sees it.
    failsafePublish(*answered.failsafe, answered.mapping);
    std::printf("%s\n", failsafeFedLine(*answered.failsafe, now).c_str());
    if (answered.watchdog != nullptr)
        NotifyStatus(answered.serving->c_str());
}

// Trips the fail-safe when it is due, with its line and, for the service
// manager, its status. false when a pin could not be driven.
bool tripWhenDue(Failsafe& failsafe, const Pins& pins, modbus_mapping_t* mapping, ServiceWatchdog* watchdog)
{
    bool tripped = false;
    int changed = 0;
    const bool driven = failsafeTripWhenDue(failsafe, pins, mapping, std::chrono::steady_clock::now(), tripped,
                                            changed);
    if (!tripped)
        return driven;
    std::printf("%s\n", failsafeTripLine(failsafe, changed).c_str());
    if (watchdog != nullptr)
        NotifyStatus(failsafeStatus(failsafe).c_str());
    return driven;
}

}  // namespace

bool serverCreate(Bridge& bridge, int port)
{
    bridge.replyContext.reset(modbus_new_tcp("0.0.0.0", port));
    if (!bridge.replyContext) {
        warn("Unable to create the Modbus context: %s", modbus_strerror(errno));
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

bool serverListen(Bridge& bridge, int port, const std::string& address, int inputRegisters)
{
    bridge.mapping.reset(modbus_mapping_new(kTableSize, kTableSize, kTableSize, inputRegisters));
    if (!bridge.mapping) {
        warn("Failed to allocate the mapping: %s", modbus_strerror(errno));
        return false;
    }
    if (port == 0) {
        bridge.clients.openSpare();
        return true;
    }
    bridge.listener = FileDescriptor(listenOn(address, port));
    if (!bridge.listener.valid()) {
        warnErrno("Unable to listen TCP connection on port %d", port);
        return false;
    }
    if (!setNonBlocking(bridge.listener.get())) {
        warnErrno("Unable to listen TCP connection");
        return false;
    }
    bridge.clients.openSpare();
    // Only reachable when the process starts with nearly a thousand
    // descriptors open; the socket set could not hold the socket.
    if (bridge.listener.get() >= FD_SETSIZE) {
        warn("Unable to listen TCP connection: socket %d does not fit the socket set", bridge.listener.get());
        return false;
    }
    return true;
}

bool serverListenTls(Bridge& bridge, int port, const std::string& address)
{
    bridge.tlsListener = FileDescriptor(listenOn(address, port));
    if (!bridge.tlsListener.valid()) {
        warnErrno("Unable to listen TCP connection on port %d for TLS", port);
        return false;
    }
    if (!setNonBlocking(bridge.tlsListener.get())) {
        warnErrno("Unable to listen TCP connection on port %d for TLS", port);
        return false;
    }
    if (bridge.tlsListener.get() >= FD_SETSIZE) {
        warn("Unable to listen TCP connection: socket %d does not fit the socket set", bridge.tlsListener.get());
        return false;
    }
    return true;
}

int serverRun(Bridge& bridge, StopSignals& stop, bool trace, const ServeLimits& limits, ServiceWatchdog* watchdog,
              const std::string& serving)
{
    // Opened before the listening socket, it fits whenever that does; only
    // a descriptor below it that was closed in between could leave it out.
    if (stop.fd.get() >= FD_SETSIZE) {
        warn("the descriptor for SIGINT and SIGTERM, %d, does not fit the socket set", stop.fd.get());
        return kExitBackend;
    }
    ClientTable& clients = bridge.clients;
    clients.policy.allow = limits.allow;
    clients.policy.maxClients = limits.maxClients;
    clients.policy.keepalive = limits.keepalive;
    const std::chrono::steady_clock::duration idle = std::chrono::seconds(limits.idleTimeout);
    clients.tls = bridge.tls.get();
    const int listener = bridge.listener.get();        // -1: TLS clients only
    const int tlsListener = bridge.tlsListener.get();  // -1: plain clients only
    modbus_mapping_t* const mapping = bridge.mapping.get();
    const Pins pins{bridge.gpio, bridge.gpios};
    Answered answered{&bridge.failsafe, &bridge.counters, mapping, watchdog, &serving};
    const AnswerHook hook{onAnswered, &answered};
    bool stopped = false;

    int status;
    for (;;) {
        if (!gpioRefresh(bridge.gpio, bridge.gpios, mapping, trace, &bridge.counters)) {
            status = kExitBackend;
            break;
        }

        std::chrono::steady_clock::duration wait = clients.dropStalled(idle);
        if (watchdog != nullptr) {
            NotifyAlive(*watchdog);
            wait = std::min(wait, UntilNextAlive(*watchdog));
        }
        wait = std::min(wait, failsafeTimeLeft(bridge.failsafe, std::chrono::steady_clock::now()));
        timespec storage;
        const timespec* timeout = timeoutOf(wait, storage);
        // The listener and the signals' descriptor are waited on beside
        // the clients, never served as one.
        fd_set rdset = clients.sockets();
        fd_set wrset = clients.writeSockets();
        if (listener != -1)
            FD_SET(listener, &rdset);
        if (tlsListener != -1)
            FD_SET(tlsListener, &rdset);
        FD_SET(stop.fd.get(), &rdset);
        // So are the counted lines' events: taken as they come, and not
        // only when a master asks, the kernel's queue of a busy line does
        // not fill up while none does.
        const int fdmax =
            countersAddTo(bridge.counters, rdset, std::max({clients.fdmax(), listener, tlsListener, stop.fd.get()}));
        const int ready = pselect(fdmax + 1, &rdset, &wrset, nullptr, timeout, nullptr);
        if (ready > 0 && FD_ISSET(stop.fd.get(), &rdset) && stopSignalsCheck(stop)) {
            status = stopSignalsStatus(stop);
            stopped = true;
            break;
        }
        if (ready == -1) {
            if (errno == EINTR)
                continue;
            std::perror("Server select() failure.");
            status = kExitBackend;
            break;
        }

        if (ready > 0 && !countersTake(bridge.counters, bridge.gpio, rdset, mapping)) {
            status = kExitBackend;
            break;
        }

        // A request may have waited long since the refresh above; answer it
        // with levels sampled now.
        if (!gpioRefreshInputs(bridge.gpio, bridge.gpios, mapping, &bridge.counters)) {
            status = kExitBackend;
            break;
        }

        // New clients first: one taken now is in no rdset, so it is served
        // after its first wait, as every other.
        if (listener != -1 && FD_ISSET(listener, &rdset))
            clients.accept(listener);
        if (tlsListener != -1 && FD_ISSET(tlsListener, &rdset))
            clients.accept(tlsListener, true);
        if (!clients.serve(rdset, bridge.replyContext.get(), mapping, &pins, &hook, &wrset)) {
            status = kExitBackend;
            break;
        }
        if (!tripWhenDue(bridge.failsafe, pins, mapping, watchdog)) {
            status = kExitBackend;
            break;
        }
    }

    // Left where a master could not set them again, the outputs go safe
    // before the lines are given up.
    if (stopped && failsafeOn(bridge.failsafe)) {
        failsafeSetSafeCoils(bridge.failsafe, bridge.gpios, mapping);
        if (!gpioRefreshOutputs(bridge.gpio, bridge.gpios, mapping))
            status = kExitBackend;
    }
    clients.closeAll();
    return status;
}
