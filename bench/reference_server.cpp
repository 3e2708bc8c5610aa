// The bridge benchmark's peer: the plainest Modbus TCP server libmodbus
// allows, with the same tables as the bridge (1000 entries each) and
// libmodbus's own select loop (select, accept, modbus_receive,
// modbus_reply), but no pins, no refresh and no output. Whatever the bridge
// is slower by is the cost of what it does beyond this.
//
//   reference_modbus_server PORT [--nodelay]
//
// Listens on 127.0.0.1 only. --nodelay sets TCP_NODELAY on every accepted
// socket, to show whether Nagle's algorithm costs a request-reply server
// anything. SIGTERM or SIGINT ends it (default actions).
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int kTableSize = 1000;

struct ContextFree {
    void operator()(modbus_t* context) const { modbus_free(context); }
};
struct MappingFree {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};

int parsePort(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || port < 1 || port > 65535)
        return 0;
    return static_cast<int>(port);
}

void acceptClient(int listener, bool noDelay, fd_set& clients, int& fdmax)
{
    const int fd = accept(listener, nullptr, nullptr);
    if (fd == -1) {
        std::perror("reference server: accept");
        return;
    }
    if (fd >= FD_SETSIZE) {
        std::fprintf(stderr, "reference server: socket %d does not fit the socket set\n", fd);
        close(fd);
        return;
    }
    const int on = 1;
    if (noDelay && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        std::perror("reference server: TCP_NODELAY");
    FD_SET(fd, &clients);
    if (fd > fdmax)
        fdmax = fd;
}

}  // namespace

int main(int argc, char* argv[])
{
    const int port = argc >= 2 ? parsePort(argv[1]) : 0;
    const bool noDelay = argc == 3 && std::strcmp(argv[2], "--nodelay") == 0;
    if (port == 0 || argc > 3 || (argc == 3 && !noDelay)) {
        std::fprintf(stderr, "usage: reference_modbus_server PORT [--nodelay]\n");
        return 64;
    }

    std::unique_ptr<modbus_t, ContextFree> context(modbus_new_tcp("127.0.0.1", port));
    if (!context) {
        std::fprintf(stderr, "reference server: modbus_new_tcp: %s\n", modbus_strerror(errno));
        return 1;
    }
    std::unique_ptr<modbus_mapping_t, MappingFree> mapping(
        modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize));
    if (!mapping) {
        std::fprintf(stderr, "reference server: modbus_mapping_new: %s\n", modbus_strerror(errno));
        return 1;
    }
    const int listener = modbus_tcp_listen(context.get(), 5);
    if (listener == -1) {
        std::fprintf(stderr, "reference server: cannot listen on 127.0.0.1:%d: %s\n", port,
                     modbus_strerror(errno));
        return 1;
    }

    fd_set clients;
    FD_ZERO(&clients);
    FD_SET(listener, &clients);
    int fdmax = listener;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        fd_set ready = clients;
        if (select(fdmax + 1, &ready, nullptr, nullptr, nullptr) == -1) {
            if (errno == EINTR)
                continue;
            std::perror("reference server: select");
            return 1;
        }
        for (int fd = 0; fd <= fdmax; fd++) {
            if (!FD_ISSET(fd, &ready))
                continue;
            if (fd == listener) {
                acceptClient(listener, noDelay, clients, fdmax);
                continue;
            }
            modbus_set_socket(context.get(), fd);
            const int length = modbus_receive(context.get(), query);
            // A reply that cannot be sent shows as a closed connection at the
            // next receive.
            if (length > 0) {
                modbus_reply(context.get(), query, length, mapping.get());
            } else if (length == -1) {
                close(fd);
                FD_CLR(fd, &clients);
                if (fd == fdmax)
                    fdmax--;
            }
        }
    }
}
