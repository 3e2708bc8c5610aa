#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gpio.h"
#include "pinmap.h"
#include "request.h"

modbus_t* ctx = nullptr;
modbus_mapping_t* mb_mapping = nullptr;
int server_socket = -1;

namespace {

// Held open for the moment every descriptor is taken: giving it back lets
// the bridge accept the waiting connection and close it, where it would
// otherwise find the listening socket readable again and again.
int spare_fd = -1;

// Connections the kernel holds for the bridge to take. With only a handful,
// a burst of clients (all masters coming back after a restart) has its
// connections dropped and retried a second or more later.
constexpr int kListenBacklog = 128;

// Connections taken at one wake-up at most, so that a flood of them still
// leaves the clients their turn.
constexpr int kAcceptBurst = 64;

void openSpare()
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

volatile sig_atomic_t sigint_received = 0;

void readInput(_gpio& record)
{
    record.value = gpio_backend->digitalRead(record.pin);
    if (record.value != mb_mapping->tab_input_bits[record.bit]) {
        mb_mapping->tab_input_bits[record.bit] = static_cast<uint8_t>(record.value);
        std::printf("Input pin %d change to %d\n", record.pin, record.value);
    }
}

void writeOutput(_gpio& record)
{
    const int coil = mb_mapping->tab_bits[record.bit];
    if (record.value != coil) {
        record.value = coil;
        gpio_backend->digitalWrite(record.pin, record.value);
        std::printf("Output pin %d change to %d (bit %d)\n", record.pin, record.value, record.bit);
    }
}

bool setNonBlocking(int socket)
{
    const int flags = fcntl(socket, F_GETFL);
    return flags != -1 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) != -1;
}

// Takes one waiting connection; false when none was waiting (or accept
// failed), true when one was taken or refused.
bool acceptClient(fd_set& refset, int& fdmax, std::vector<ClientFrames>& clients)
{
    sockaddr_in clientaddr;
    socklen_t addrlen = sizeof(clientaddr);
    std::memset(&clientaddr, 0, sizeof(clientaddr));
    int newfd = accept(server_socket, reinterpret_cast<sockaddr*>(&clientaddr), &addrlen);
    if (newfd == -1 && (errno == EMFILE || errno == ENFILE) && spare_fd != -1) {
        close(spare_fd);
        newfd = accept(server_socket, reinterpret_cast<sockaddr*>(&clientaddr), &addrlen);
        if (newfd != -1) {
            std::fprintf(stderr, "Connection from %s:%d refused: no descriptor left\n",
                         inet_ntoa(clientaddr.sin_addr), ntohs(clientaddr.sin_port));
            close(newfd);
        }
        openSpare();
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
        std::fprintf(stderr, "Connection from %s:%d refused: socket %d does not fit the socket set\n",
                     inet_ntoa(clientaddr.sin_addr), ntohs(clientaddr.sin_port), newfd);
        close(newfd);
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
    FD_SET(newfd, &refset);
    if (newfd > fdmax)
        fdmax = newfd;
    std::printf("New connection from %s:%d on socket %d\n", inet_ntoa(clientaddr.sin_addr),
                ntohs(clientaddr.sin_port), newfd);
    return true;
}

// The client's frame buffer is set afresh when its socket number is next
// accepted.
void closeClient(int master_socket, fd_set& refset, int& fdmax)
{
    // Closed before it is reported: whoever reads the line finds it gone.
    close(master_socket);
    std::printf("Connection closed on socket %d\n", master_socket);
    FD_CLR(master_socket, &refset);
    // Lower numbers no longer in use are still visited and found idle.
    if (master_socket == fdmax)
        fdmax--;
}

// Drops the clients whose frame has been cut off for longer than the byte
// time-out, and gives the time until the next one would be dropped; null
// when no frame is waiting for its rest.
const timespec* dropStalledClients(fd_set& refset, int& fdmax, std::vector<ClientFrames>& clients,
                                   timespec& wait)
{
    using namespace std::chrono;
    const steady_clock::time_point now = steady_clock::now();
    steady_clock::duration next = steady_clock::duration::max();
    for (int fd = 0; fd <= fdmax; fd++) {
        if (fd == server_socket || !FD_ISSET(fd, &refset) || clients[fd].count == 0)
            continue;
        const steady_clock::duration left = clients[fd].lastByteAt + kFrameByteTimeout - now;
        if (left <= steady_clock::duration::zero())
            closeClient(fd, refset, fdmax);
        else if (left < next)
            next = left;
    }
    if (next == steady_clock::duration::max())
        return nullptr;
    const long long ns = duration_cast<nanoseconds>(next).count() + 1;
    wait.tv_sec = static_cast<time_t>(ns / 1000000000);
    wait.tv_nsec = static_cast<long>(ns % 1000000000);
    return &wait;
}

void closeClients(const fd_set& refset, int fdmax)
{
    for (int fd = 0; fd <= fdmax; fd++)
        if (fd != server_socket && FD_ISSET(fd, &refset))
            close(fd);
}

}  // namespace

void close_sigint(int)
{
    sigint_received = 1;
}

bool serverCreate(int port)
{
    ctx = modbus_new_tcp("0.0.0.0", port);
    if (ctx == nullptr) {
        std::fprintf(stderr, "Unable to create the Modbus context: %s\n", modbus_strerror(errno));
        return false;
    }
    return true;
}

bool serverListen(int port)
{
    mb_mapping = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
    if (mb_mapping == nullptr) {
        std::fprintf(stderr, "Failed to allocate the mapping: %s\n", modbus_strerror(errno));
        return false;
    }
    server_socket = modbus_tcp_listen(ctx, kListenBacklog);
    if (server_socket == -1) {
        std::fprintf(stderr, "Unable to listen TCP connection on port %d: %s\n", port, std::strerror(errno));
        return false;
    }
    if (!setNonBlocking(server_socket)) {
        std::perror("Unable to listen TCP connection");
        return false;
    }
    openSpare();
    // Only reachable when the process starts with nearly a thousand
    // descriptors open; the socket set could not hold the socket.
    if (server_socket >= FD_SETSIZE) {
        std::fprintf(stderr, "Unable to listen TCP connection: socket %d does not fit the socket set\n",
                     server_socket);
        return false;
    }
    return true;
}

void gpioRefresh(bool trace)
{
    if (trace)
        std::printf("Readings gpios...\n");
    for (_gpio& record : gpios) {
        if (trace)
            std::printf("%s:%d = %d\n", record.direction.c_str(), record.bit, record.value);
        if (record.direction == "I")
            readInput(record);
        else if (record.direction == "O")
            writeOutput(record);
    }
    if (trace)
        std::printf("Reading finish\n");
}

void gpioRefreshInputs()
{
    for (_gpio& record : gpios)
        if (record.direction == "I")
            readInput(record);
}

int serverRun(bool trace)
{
    // SIGINT stays blocked except inside pselect: a signal that arrives while
    // a request is served waits there, and none can slip in between the flag
    // test and the wait and leave the bridge asleep.
    sigset_t sigint, oldmask, waitmask;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    sigprocmask(SIG_BLOCK, &sigint, &oldmask);
    waitmask = oldmask;
    sigdelset(&waitmask, SIGINT);

    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = close_sigint;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    fd_set refset;
    FD_ZERO(&refset);
    FD_SET(server_socket, &refset);
    int fdmax = server_socket;
    // What each client has sent of its next frame, by socket number.
    std::vector<ClientFrames> clients(FD_SETSIZE);

    int status;
    for (;;) {
        gpioRefresh(trace);

        timespec wait;
        const timespec* timeout = dropStalledClients(refset, fdmax, clients, wait);
        fd_set rdset = refset;
        const int ready = pselect(fdmax + 1, &rdset, nullptr, nullptr, timeout, &waitmask);
        if (sigint_received) {
            status = 2;
            break;
        }
        if (ready == -1) {
            if (errno == EINTR)
                continue;
            std::perror("Server select() failure.");
            status = 1;
            break;
        }

        // A request may have waited long since the refresh above; answer it
        // with levels sampled now.
        gpioRefreshInputs();

        // fdmax is read at every step: accepting raises it, closing lowers it.
        for (int master_socket = 0; master_socket <= fdmax; master_socket++) {
            if (!FD_ISSET(master_socket, &rdset))
                continue;
            if (master_socket == server_socket) {
                // Every connection waiting at once: the backlog is short, and
                // a connection it cannot hold waits a second for its retry.
                for (int taken = 0; taken < kAcceptBurst && acceptClient(refset, fdmax, clients); taken++) {
                }
            }
            else if (serveReadable(master_socket, clients[master_socket], ctx, mb_mapping) == ClientState::Closed)
                closeClient(master_socket, refset, fdmax);
        }
    }

    closeClients(refset, fdmax);
    // The handler stays: a second SIGINT during the teardown only sets the
    // flag again.
    sigprocmask(SIG_SETMASK, &oldmask, nullptr);
    return status;
}

void serverRelease()
{
    if (spare_fd != -1)
        close(spare_fd);
    spare_fd = -1;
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
