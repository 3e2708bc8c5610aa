// The master of the network namespace tests, run inside the namespace with
// `ip netns exec`:
//
//   pinbridge_netns_client ADDRESS PORT [SECONDS]
//
// connects to ADDRESS (numeric, a zone allowed: fe80::1%veth0) on PORT and
// says "connected". Given SECONDS, it then stays silent that long, reads
// coil 0 and says "answer N" with the length of what came back (0: the
// connection was closed, -1: an error). Either way it then stays connected
// and silent until it is killed.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char* argv[])
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: pinbridge_netns_client ADDRESS PORT [SECONDS]\n");
        return 64;
    }
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(argv[1], argv[2], &hints, &found);
    if (error != 0) {
        std::fprintf(stderr, "%s port %s: %s\n", argv[1], argv[2], gai_strerror(error));
        return 64;
    }
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1 || connect(fd, found->ai_addr, found->ai_addrlen) == -1) {
        std::fprintf(stderr, "connect to %s port %s: %s\n", argv[1], argv[2], std::strerror(errno));
        return 1;
    }
    freeaddrinfo(found);
    std::printf("connected\n");

    if (argc == 4) {
        sleep(static_cast<unsigned>(std::atoi(argv[3])));
        // Read coils 0, one coil, unit 1.
        const unsigned char request[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01};
        unsigned char answer[260];
        ssize_t got = send(fd, request, sizeof request, MSG_NOSIGNAL);
        if (got == static_cast<ssize_t>(sizeof request))
            got = recv(fd, answer, sizeof answer, 0);
        std::printf("answer %zd\n", got < 0 ? ssize_t{-1} : got);
    }
    for (;;)
        pause();
}
