#include "accept.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Held open for the moment every descriptor is taken: giving it back lets
// the bridge accept the waiting connection and close it, where it would
// otherwise find the listening socket readable again and again.
int spare_fd = -1;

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

// Takes one waiting connection; false when none was waiting (or accept
// failed), true when one was taken or refused.
bool acceptClient(int listener, fd_set& refset, int& fdmax, std::vector<ClientFrames>& clients,
                  AcceptPolicy& policy)
{
    sockaddr_storage clientaddr;
    socklen_t addrlen = sizeof(clientaddr);
    std::memset(&clientaddr, 0, sizeof(clientaddr));
    int newfd = accept(listener, reinterpret_cast<sockaddr*>(&clientaddr), &addrlen);
    if (newfd == -1 && (errno == EMFILE || errno == ENFILE) && spare_fd != -1) {
        close(spare_fd);
        newfd = accept(listener, reinterpret_cast<sockaddr*>(&clientaddr), &addrlen);
        if (newfd != -1) {
            std::fprintf(stderr, "Connection from %s refused: no descriptor left\n", peerText(clientaddr).c_str());
            close(newfd);
        }
        spareOpen();
        return newfd != -1;
    }
    if (newfd == -1) {
        // The client that made the listening socket readable may have gone
        // again before the accept.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
            std::perror("Server accept() error");
        return false;
    }
    // fd_set has room for socket numbers below FD_SETSIZE only.
    if (newfd >= FD_SETSIZE) {
        std::fprintf(stderr, "Connection from %s refused: socket %d does not fit the socket set\n",
                     peerText(clientaddr).c_str(), newfd);
        close(newfd);
        return true;
    }
    // Closed before anything of it is read: a refused client never reaches
    // the request path.
    if (policy.allow != nullptr && !clientAllowed(*policy.allow, clientaddr)) {
        close(newfd);
        std::printf("Connection from %s refused: address not allowed\n", peerText(clientaddr).c_str());
        return true;
    }
    if (policy.maxClients > 0 && policy.connected >= policy.maxClients) {
        close(newfd);
        // As the refusals for want of room above: a limit reached, not a
        // stranger turned away.
        std::fprintf(stderr, "Connection from %s refused: %d clients connected already\n",
                     peerText(clientaddr).c_str(), policy.connected);
        return true;
    }
    // Never blocking on a client: a slow or stalled one must not hold the
    // others. Answers go out at once rather than waiting for more to send.
    const int one = 1;
    if (!setNonBlocking(newfd) || setsockopt(newfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == -1) {
        std::perror("Server socket options");
        close(newfd);
        return true;
    }
    clients[newfd] = ClientFrames();
    clients[newfd].lastByteAt = std::chrono::steady_clock::now();
    clients[newfd].lastRequestAt = clients[newfd].lastByteAt;
    FD_SET(newfd, &refset);
    if (newfd > fdmax)
        fdmax = newfd;
    policy.connected++;
    std::printf("New connection from %s on socket %d\n", peerText(clientaddr).c_str(), newfd);
    // After the line that names the socket, which its failure names too.
    if (policy.keepalive > 0)
        setKeepAlive(newfd, policy.keepalive);
    return true;
}

}  // namespace

bool setNonBlocking(int socket)
{
    const int flags = fcntl(socket, F_GETFL);
    return flags != -1 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) != -1;
}

void spareOpen()
{
    spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Above the socket set where the limit allows, so that it takes no
    // number a client could use.
    if (spare_fd != -1 && spare_fd < FD_SETSIZE) {
        const int high = fcntl(spare_fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
        if (high != -1) {
            close(spare_fd);
            spare_fd = high;
        }
    }
}

void spareClose()
{
    if (spare_fd != -1)
        close(spare_fd);
    spare_fd = -1;
}

int acceptWaiting(int listener, fd_set& refset, int& fdmax, std::vector<ClientFrames>& clients,
                  AcceptPolicy& policy)
{
    // Every connection waiting at once: the backlog is short, and a
    // connection it cannot hold waits a second for its retry.
    int taken = 0;
    while (taken < kAcceptBurst && acceptClient(listener, refset, fdmax, clients, policy))
        taken++;
    return taken;
}
