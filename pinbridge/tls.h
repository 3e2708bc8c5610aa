// Modbus over TLS: the server's context with the certificate, key and the
// CA that signs the masters' certificates, the roles those certificates
// carry and the function codes each role may use, and one client's
// session from the handshake on. Mutual authentication is not optional:
// a master without a certificate of that CA is refused at the handshake.
#ifndef PINBRIDGE_TLS_H
#define PINBRIDGE_TLS_H

#include <openssl/ssl.h>
#include <sys/types.h>

#include <bitset>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "file_handles.h"

// How a client's bytes come and go, chosen when it is accepted: its plain
// socket, or a TLS session on it. Frame gathering and answering are the
// same code for both.
struct ClientIo;
struct ClientIoOps {
    // Bytes read into buffer; 0 when the peer has gone; -1 with errno set,
    // EAGAIN when nothing is there now.
    ssize_t (*read)(const ClientIo& io, uint8_t* buffer, size_t size);
    // Whether all of bytes went out without waiting.
    bool (*write)(const ClientIo& io, const uint8_t* bytes, size_t size);
    // Whether bytes already read from the socket wait inside the I/O, which
    // select cannot see.
    bool (*pending)(const ClientIo& io);
    // Whether the reply context must write into a relay (ReplyRelay below)
    // whose bytes then go through write, rather than into socket.
    bool relayed;
};

struct ClientIo {
    const ClientIoOps* ops = nullptr;
    void* context = nullptr;  // the TLS session's SSL; null for a plain socket
    int socket = -1;          // what select watches
};

// The plain socket's I/O (request.cpp).
extern const ClientIoOps kPlainIo;

// The function codes one client may use, by code; null: every one.
using FunctionRights = std::bitset<256>;

// The files and names of --tls-*: cert empty, no TLS at all.
struct TlsSettings {
    std::string cert;
    std::string key;
    std::string ca;
    std::string crl;          // empty: no revocation list
    std::string roles;        // empty: every role may use every function
    std::string defaultRole;  // empty: a certificate without a role is refused
};

// The OID of the role in a master's certificate, a UTF8String.
constexpr const char* kRoleOid = "1.3.6.1.4.1.50316.802.1";

// A master that has not finished its handshake by then is dropped: a
// connection that sends nothing must not hold a slot of --max-clients.
constexpr std::chrono::seconds kHandshakeTimeout{10};

// Function codes a role may use, by role.
using RoleTable = std::map<std::string, FunctionRights>;

// Whether name is a role name the roles file and --tls-default-role take:
// letters, digits, '-', '_' and '.', at least one.
bool roleNameValid(const std::string& name);

// Reads a roles file's text: lines "Role: 01 02 0F", the function codes
// two hex digits each, separated by blanks; '#' starts a comment, blank
// lines are skipped, a role named twice is refused. false with
// "PATH:N: reason" in why.
bool parseRoles(const std::string& text, const std::string& path, RoleTable& roles, std::string& why);

struct SslCtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// What answers are written into for a TLS client: modbus_reply writes
// to a socket, so the reply context is pointed at one end of a socket
// pair, and the answer read from the other end goes into the session.
struct ReplyRelay {
    FileDescriptor replyEnd;  // the reply context writes here
    FileDescriptor readEnd;
};

struct TlsServer {
    std::unique_ptr<SSL_CTX, SslCtxFree> context;
    bool rolesGiven = false;
    RoleTable roles;
    FunctionRights noRights;  // a role the roles file does not name
    std::string defaultRole;
    ReplyRelay relay;
};

// Loads settings into server. Returns 0, or the status to end with, with
// one line naming the file and the reason in why: kExitBackend for a file
// that cannot be read or a key of another certificate, kExitUsage for a
// bad line of the roles file or a default role that it does not name.
int tlsOpen(const TlsSettings& settings, TlsServer& server, std::string& why);

// What pinbridge --check says of the server's certificate: its subject and
// the end of its validity, and whether that has passed. false with the
// reason in why when the certificate cannot be read.
struct TlsCertificateFacts {
    std::string subject;
    std::string notAfter;  // as OpenSSL prints a time: "Jan  2 12:00:00 2028 GMT"
    bool expired = false;
};
bool tlsCertificateFacts(const std::string& path, TlsCertificateFacts& facts, std::string& why);

// One TLS client, from its accept on.
struct TlsSession {
    std::unique_ptr<SSL, SslFree> ssl;  // null: a plain client
    bool handshaking = false;
    bool wantsWrite = false;  // the handshake waits for the socket to take more
    std::chrono::steady_clock::time_point acceptedAt{};
    std::string peer;
    const FunctionRights* rights = nullptr;  // null: every function
};

// The I/O of a TLS client: context is its SSL.
extern const ClientIoOps kTlsIo;

enum class HandshakeStep { Pending, Done, Refused };

// Goes on with the handshake as far as the socket allows. Done: the peer's
// certificate is verified and its role found, with the connection's line
// printed; Refused: with its line, the caller closes the socket.
HandshakeStep tlsHandshake(const TlsServer& server, TlsSession& session, int socket);

#endif
