#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "gpio.h"
#include "pinmap.h"

modbus_t* ctx = nullptr;
modbus_mapping_t* mb_mapping = nullptr;
int server_socket = -1;

namespace {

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

void acceptClient(fd_set& refset, int& fdmax)
{
    sockaddr_in clientaddr;
    socklen_t addrlen = sizeof(clientaddr);
    std::memset(&clientaddr, 0, sizeof(clientaddr));
    const int newfd = accept(server_socket, reinterpret_cast<sockaddr*>(&clientaddr), &addrlen);
    if (newfd == -1) {
        std::perror("Server accept() error");
        return;
    }
    // fd_set has room for socket numbers below FD_SETSIZE only.
    if (newfd >= FD_SETSIZE) {
        std::fprintf(stderr, "Connection from %s:%d refused: socket %d does not fit the socket set\n",
                     inet_ntoa(clientaddr.sin_addr), ntohs(clientaddr.sin_port), newfd);
        close(newfd);
        return;
    }
    FD_SET(newfd, &refset);
    if (newfd > fdmax)
        fdmax = newfd;
    std::printf("New connection from %s:%d on socket %d\n", inet_ntoa(clientaddr.sin_addr),
                ntohs(clientaddr.sin_port), newfd);
}

void serveClient(int master_socket, uint8_t* query, fd_set& refset, int& fdmax)
{
    modbus_set_socket(ctx, master_socket);
    const int rc = modbus_receive(ctx, query);
    if (rc > 0) {
        modbus_reply(ctx, query, rc, mb_mapping);
    } else if (rc == -1) {
        std::printf("Connection closed on socket %d\n", master_socket);
        close(master_socket);
        FD_CLR(master_socket, &refset);
        // Lower numbers no longer in use are still visited and found idle.
        if (master_socket == fdmax)
            fdmax--;
    }
    // 0: nothing to answer; the connection stays.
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

bool serverListen()
{
    mb_mapping = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
    if (mb_mapping == nullptr) {
        std::fprintf(stderr, "Failed to allocate the mapping: %s\n", modbus_strerror(errno));
        return false;
    }
    server_socket = modbus_tcp_listen(ctx, 5);
    if (server_socket == -1) {
        std::fprintf(stderr, "Unable to listen TCP connection\n");
        return false;
    }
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
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];

    int status;
    for (;;) {
        gpioRefresh(trace);

        fd_set rdset = refset;
        const int ready = pselect(fdmax + 1, &rdset, nullptr, nullptr, nullptr, &waitmask);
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
            if (master_socket == server_socket)
                acceptClient(refset, fdmax);
            else
                serveClient(master_socket, query, refset, fdmax);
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
