// The clients the bridge serves, in one place: their sockets as the set
// select watches and its highest number, what each has sent of its next
// frame, how many there are, and the spare descriptor that lets a
// connection be refused when every other descriptor is taken.
#ifndef PINBRIDGE_CLIENT_TABLE_H
#define PINBRIDGE_CLIENT_TABLE_H

#include <sys/select.h>

#include <chrono>
#include <vector>

#include <modbus.h>

#include "accept.h"
#include "file_handles.h"
#include "refresh.h"
#include "request.h"
#include "tls.h"

class ClientTable {
public:
    ClientTable();
    // Closes every client, without a line: the bridge is going.
    ~ClientTable();
    ClientTable(const ClientTable&) = delete;
    ClientTable& operator=(const ClientTable&) = delete;

    // Whom accept takes.
    AcceptPolicy policy;
    // The TLS clients' context; null: none is accepted as one.
    const TlsServer* tls = nullptr;

    // Opens the spare descriptor accept falls back on when every other one
    // is taken, above the socket set where the limit allows. Without it a
    // connection beyond the limit is still refused, only less politely; so
    // a failure here is no error.
    void openSpare();

    // Takes up to kAcceptBurst connections waiting on listener, each
    // non-blocking and close-on-exec, with TCP_NODELAY and the policy's
    // keep-alive. Each one taken is added to the set with a fresh frame
    // buffer, whose last byte and last request are now, the start of its
    // idle time. The addresses the policy does not allow and the clients
    // beyond its limit are refused before a byte of theirs is read, each
    // with a line (an address on standard output, the limit on standard
    // error). Returns how many were taken or refused.
    // With tls, each one taken starts its TLS handshake, driven by serve
    // as its socket gets ready and given kHandshakeTimeout from its accept.
    int accept(int listener, bool tls = false);

    // Reads and answers each client that is in ready, as serveReadable
    // does, with replyContext pointed at its socket, closing those that go.
    // false as soon as a pin of a write of coils could not be driven: that
    // client has had its exception, and serving ends. Each normal answer
    // is told to hook (null: none).
    // A TLS client is read through its session, bytes buffered inside it
    // served in the same turn; one still in its handshake goes on with it
    // when in ready or, when it waits to send, in writable.
    bool serve(const fd_set& ready, modbus_t* replyContext, modbus_mapping_t* mapping, const Pins* pins,
               const AnswerHook* hook = nullptr, const fd_set* writable = nullptr);

    // Closes the clients whose frame has been cut off for longer than the
    // byte time-out, or that have sent no whole request for longer than
    // idle (when not zero), and gives the time until the next one would
    // be; max() when no client can be. A TLS handshake not done within
    // kHandshakeTimeout is refused the same way, with its line.
    std::chrono::steady_clock::duration dropStalled(std::chrono::steady_clock::duration idle);

    // Closes one client, with its line. Its frame buffer is set afresh when
    // its socket number is next accepted.
    void close(int client);

    // Closes every client, without a line.
    void closeAll();

    const fd_set& sockets() const { return _sockets; }
    // The handshakes that wait for their socket to take more.
    fd_set writeSockets() const;
    int fdmax() const { return _fdmax; }  // -1: no client
    int count() const { return _count; }
    const ClientFrames& frames(int client) const { return _frames[static_cast<std::size_t>(client)]; }

private:
    bool acceptOne(int listener, bool tls);
    ClientIo ioOf(int client);

    fd_set _sockets;
    int _fdmax = -1;
    // By socket number: room for every number below FD_SETSIZE.
    std::vector<ClientFrames> _frames;
    std::vector<TlsSession> _sessions;  // the same; a plain client's has no SSL
    int _count = 0;
    // Held open for the moment every descriptor is taken: giving it back
    // lets the bridge accept the waiting connection and close it, where it
    // would otherwise find the listening socket readable again and again.
    FileDescriptor _spare;
};

#endif
