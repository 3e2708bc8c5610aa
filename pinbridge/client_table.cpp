#include "client_table.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>

#include "client_filter.h"

ClientTable::ClientTable() : _frames(FD_SETSIZE), _sessions(FD_SETSIZE)
{
    FD_ZERO(&_sockets);
}

ClientTable::~ClientTable()
{
    closeAll();
}

void ClientTable::openSpare()
{
    _spare = FileDescriptor(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Above the socket set where the limit allows, so that it takes no
    // number a client could use.
    if (_spare.valid() && _spare.get() < FD_SETSIZE) {
        const int high = fcntl(_spare.get(), F_DUPFD_CLOEXEC, FD_SETSIZE);
        if (high != -1)
            _spare = FileDescriptor(high);
    }
}

// false when none was waiting (or accept failed), true when one was taken
// or refused.
bool ClientTable::acceptOne(int listener, bool tls)
{
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    std::memset(&address, 0, sizeof(address));
    sockaddr* const peer = reinterpret_cast<sockaddr*>(&address);
    // Never blocking on a client: a slow or stalled one must not hold the
    // others.
    const int flags = SOCK_CLOEXEC | SOCK_NONBLOCK;
    int client = accept4(listener, peer, &length, flags);
    if (client == -1 && (errno == EMFILE || errno == ENFILE) && _spare.valid()) {
        _spare.close();
        client = accept4(listener, peer, &length, flags);
        if (client != -1) {
            std::fprintf(stderr, "Connection from %s refused: no descriptor left\n", peerText(address).c_str());
            ::close(client);
        }
        openSpare();
        return client != -1;
    }
    if (client == -1) {
        if (!acceptAgain(errno))
            std::perror("Server accept() error");
        return false;
    }
    // fd_set has room for socket numbers below FD_SETSIZE only.
    if (client >= FD_SETSIZE) {
        std::fprintf(stderr, "Connection from %s refused: socket %d does not fit the socket set\n",
                     peerText(address).c_str(), client);
        ::close(client);
        return true;
    }
    // Closed before anything of it is read: a refused client never reaches
    // the request path.
    if (policy.allow != nullptr && !clientAllowed(*policy.allow, address)) {
        ::close(client);
        std::printf("Connection from %s refused: address not allowed\n", peerText(address).c_str());
        return true;
    }
    if (policy.maxClients > 0 && _count >= policy.maxClients) {
        ::close(client);
        // As the refusals for want of room above: a limit reached, not a
        // stranger turned away.
        std::fprintf(stderr, "Connection from %s refused: %d clients connected already\n",
                     peerText(address).c_str(), _count);
        return true;
    }
    // Answers go out at once rather than waiting for more to send.
    const int one = 1;
    if (setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == -1) {
        std::perror("Server socket options");
        ::close(client);
        return true;
    }
    TlsSession& session = _sessions[static_cast<std::size_t>(client)];
    session = TlsSession();
    if (tls) {
        session.ssl.reset(SSL_new(this->tls->context.get()));
        if (!session.ssl || SSL_set_fd(session.ssl.get(), client) != 1) {
            std::fprintf(stderr, "Connection from %s refused: no TLS session for it\n", peerText(address).c_str());
            ERR_clear_error();
            session.ssl.reset();
            ::close(client);
            return true;
        }
        SSL_set_accept_state(session.ssl.get());
        session.handshaking = true;
        session.acceptedAt = std::chrono::steady_clock::now();
        session.peer = peerText(address);
    }
    ClientFrames& frames = _frames[static_cast<std::size_t>(client)];
    frames = ClientFrames();
    frames.lastByteAt = std::chrono::steady_clock::now();
    frames.lastRequestAt = frames.lastByteAt;
    FD_SET(client, &_sockets);
    _fdmax = std::max(_fdmax, client);
    _count++;
    std::printf("New connection from %s on socket %d\n", peerText(address).c_str(), client);
    // After the line that names the socket, which its failure names too.
    if (policy.keepalive > 0)
        setKeepAlive(client, policy.keepalive);
    return true;
}

int ClientTable::accept(int listener, bool tls)
{
    // Every connection waiting at once: the backlog is short, and a
    // connection it cannot hold waits a second for its retry.
    int taken = 0;
    while (taken < kAcceptBurst && acceptOne(listener, tls && this->tls != nullptr))
        taken++;
    return taken;
}

ClientIo ClientTable::ioOf(int client)
{
    ClientIo io;
    io.socket = client;
    SSL* ssl = _sessions[static_cast<std::size_t>(client)].ssl.get();
    io.ops = ssl != nullptr ? &kTlsIo : &kPlainIo;
    io.context = ssl;
    return io;
}

fd_set ClientTable::writeSockets() const
{
    fd_set writable;
    FD_ZERO(&writable);
    for (int client = 0; client <= _fdmax; client++) {
        const TlsSession& session = _sessions[static_cast<std::size_t>(client)];
        if (FD_ISSET(client, &_sockets) && session.handshaking && session.wantsWrite)
            FD_SET(client, &writable);
    }
    return writable;
}

bool ClientTable::serve(const fd_set& ready, modbus_t* replyContext, modbus_mapping_t* mapping, const Pins* pins,
                        const AnswerHook* hook, const fd_set* writable)
{
    // _fdmax is read at every step: closing lowers it.
    for (int client = 0; client <= _fdmax; client++) {
        if (!FD_ISSET(client, &_sockets))
            continue;
        TlsSession& session = _sessions[static_cast<std::size_t>(client)];
        const bool canWrite = writable != nullptr && FD_ISSET(client, writable);
        if (!FD_ISSET(client, &ready) && !(session.handshaking && canWrite))
            continue;
        if (session.handshaking) {
            const HandshakeStep step = tlsHandshake(*tls, session, client);
            if (step == HandshakeStep::Refused) {
                close(client);
                continue;
            }
            // Done: a request sent with the handshake's last flight is
            // already inside the session; it is read below.
            if (step == HandshakeStep::Pending)
                continue;
        }
        const ClientIo io = ioOf(client);
        const int relayEnd = tls != nullptr ? tls->relay.replyEnd.get() : -1;
        const int relayRead = tls != nullptr ? tls->relay.readEnd.get() : -1;
        ClientState state;
        // Records OpenSSL has read whole from the socket are not seen by
        // select again: they are served before the next wait.
        do {
            state = serveClient(io, _frames[static_cast<std::size_t>(client)], replyContext, mapping, pins, hook,
                                session.rights, relayEnd, relayRead);
        } while (state == ClientState::Open && io.ops->pending(io));
        if (state == ClientState::PinFailed)
            return false;
        if (state == ClientState::Closed)
            close(client);
    }
    return true;
}

std::chrono::steady_clock::duration ClientTable::dropStalled(std::chrono::steady_clock::duration idle)
{
    using namespace std::chrono;
    const steady_clock::time_point now = steady_clock::now();
    steady_clock::duration next = steady_clock::duration::max();
    for (int client = 0; client <= _fdmax; client++) {
        if (!FD_ISSET(client, &_sockets))
            continue;
        const ClientFrames& frames = _frames[static_cast<std::size_t>(client)];
        const TlsSession& session = _sessions[static_cast<std::size_t>(client)];
        steady_clock::duration left = steady_clock::duration::max();
        if (frames.count != 0)
            left = frames.lastByteAt + kFrameByteTimeout - now;
        if (idle != steady_clock::duration::zero())
            left = std::min(left, frames.lastRequestAt + idle - now);
        const bool handshakeDue = session.handshaking && session.acceptedAt + kHandshakeTimeout <= now;
        if (session.handshaking)
            left = std::min(left, session.acceptedAt + kHandshakeTimeout - now);
        if (left == steady_clock::duration::max())
            continue;
        if (handshakeDue)
            std::printf("TLS handshake from %s on socket %d refused: not done within %lld s\n",
                        session.peer.c_str(), client, static_cast<long long>(kHandshakeTimeout.count()));
        if (left <= steady_clock::duration::zero())
            close(client);
        else if (left < next)
            next = left;
    }
    return next;
}

void ClientTable::close(int client)
{
    if (client < 0 || client >= FD_SETSIZE || !FD_ISSET(client, &_sockets))
        return;
    _count--;
    TlsSession& session = _sessions[static_cast<std::size_t>(client)];
    // A close_notify where the socket takes it at once; a master that
    // reads no more is not waited for.
    if (session.ssl && !session.handshaking)
        SSL_shutdown(session.ssl.get());
    ERR_clear_error();
    session = TlsSession();
    // Closed before it is reported: whoever reads the line finds it gone.
    ::close(client);
    std::printf("Connection closed on socket %d\n", client);
    FD_CLR(client, &_sockets);
    while (_fdmax >= 0 && !FD_ISSET(_fdmax, &_sockets))
        _fdmax--;
}

void ClientTable::closeAll()
{
    for (int client = 0; client <= _fdmax; client++)
        if (FD_ISSET(client, &_sockets)) {
            _sessions[static_cast<std::size_t>(client)] = TlsSession();
            ::close(client);
        }
    FD_ZERO(&_sockets);
    _fdmax = -1;
    _count = 0;
}
