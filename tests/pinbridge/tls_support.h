// The TLS side of the bridge's tests: certificates made once per test run
// with the openssl command, and a small Modbus master over TLS on OpenSSL.
#ifndef PINBRIDGE_TESTS_TLS_SUPPORT_H
#define PINBRIDGE_TESTS_TLS_SUPPORT_H

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A CA ("ca") and the certificates it signs, each NAME.pem with NAME.key:
// "server" for 127.0.0.1 and localhost, "operator" and "observer" with
// their roles, "norole" without one, "expired" (January 2020); and
// "stranger", with the role Operator, signed by another CA ("other");
// "revoked", an Operator of "ca" that the CA's revocation list names.
struct TestCertificates {
    bool made = false;
    std::string error;  // when not made: the openssl command's output
    std::string dir;
    std::string pem(const std::string& name) const { return dir + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return dir + "/" + name + ".key"; }
    std::string crl() const { return dir + "/crl.pem"; }
};

// Made at the first call, kept for the rest of the run.
const TestCertificates& testCertificates();

// The bridge's TLS options with the test certificates, roles file aside.
std::vector<std::string> tlsServerArgs();

struct SslCtxDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A master over TLS on 127.0.0.1: blocking, each read given up on after
// 10 s.
class TlsMaster {
public:
    TlsMaster() = default;
    ~TlsMaster();
    TlsMaster(const TlsMaster&) = delete;
    TlsMaster& operator=(const TlsMaster&) = delete;

    // Connects and handshakes with the certificate NAME of the test
    // certificates; an empty name: none. false with OpenSSL's reason in
    // why. In TLS 1.3 the client's handshake ends before the server has
    // checked its certificate: a refusal may show only at the first read.
    bool connect(int port, const std::string& name, std::string& why, SSL_SESSION* resume = nullptr);
    // Whether the handshake resumed the session offered to connect.
    bool resumed() const;
    // The session to offer next time, the caller's to SSL_SESSION_free;
    // its ticket comes with the first answer, so after one.
    SSL_SESSION* session() const;

    // Sends adu and gives the whole answer, MBAP header first; empty when
    // the bridge closed the connection or sent no answer in time.
    std::vector<uint8_t> ask(const std::vector<uint8_t>& adu);
    // The two halves of ask: bytes sent in one TLS record, and the next
    // whole answer read.
    bool send(const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> answer();

    // The connection's socket, for what a test sends around TLS.
    int socket() const { return fd_; }

private:
    std::unique_ptr<SSL_CTX, SslCtxDeleter> context_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
    int fd_ = -1;
};

#endif
