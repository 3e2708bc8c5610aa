#include "accept.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Best effort: a socket the kernel refuses an option on is served without
// keep-alive, as every client was before there was one, rather than
// refused. A refusal here would come for every client alike, and turn a
// safeguard against masters that vanish into a bridge that serves none;
// the idle time-out, where set, still frees a slot.
void setKeepAlive(int socket, int idle)
{
    const int on = 1;
    const int interval = std::max(1, idle / kKeepAliveProbes);
    const int probes = kKeepAliveProbes;
    // An answer the master never acknowledges is retransmitted, not probed
    // for: TCP_USER_TIMEOUT gives up on it after as long. With keep-alive
    // it is also what ends the probing.
    const unsigned userTimeout = static_cast<unsigned>(idle + kKeepAliveProbes * interval) * 1000u;
    const struct {
        int level;
        int name;
        const void* value;
        socklen_t size;
        const char* what;
    } settings[] = {
        {IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle, "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval, "TCP_KEEPINTVL"},
        {IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes, "TCP_KEEPCNT"},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout, "TCP_USER_TIMEOUT"},
        // Last: keep-alive is on only with the times above, never with the
        // kernel's two hours.
        {SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on, "SO_KEEPALIVE"},
    };
    for (const auto& setting : settings) {
        if (setsockopt(socket, setting.level, setting.name, setting.value, setting.size) == -1) {
            std::fprintf(stderr, "Socket %d served without keep-alive: %s %d: %s\n", socket, setting.what,
                         *static_cast<const int*>(setting.value), std::strerror(errno));
            return;
        }
    }
}

bool setNonBlocking(int socket)
{
    const int flags = fcntl(socket, F_GETFL);
    return flags != -1 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool acceptAgain(int error)
{
    switch (error) {
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:  // EWOULDBLOCK too, on Linux
    case EINTR:
    case ECONNABORTED:
        return true;
    default:
        return false;
    }
}
