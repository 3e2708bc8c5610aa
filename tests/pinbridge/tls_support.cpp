/*
 * Makes the test certificates by running a shell script in a temporary directory, and drives a
 * blocking OpenSSL client against the bridge. The certificates are made once and shared: the
 * server's options and the client's context both take their paths from the same set. A client
 * connects first, then sends raw requests and reads answers framed by the length in their header.
 * Failures come back as false or an empty vector, and the destructor releases whatever a connect
 * cut short had set up.
 */
#include "tls_support.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "bridge_support.h"

#ifndef MAKE_TEST_CERTIFICATES
#error "MAKE_TEST_CERTIFICATES must name make_test_certificates.sh"
#endif

namespace {

// The directory and the script go in as $1 and $2, with "sh" filling $0, so the shell never parses
// their paths as code. The cd comes first because the script is run with the directory as its
// working directory.
TestCertificates makeCertificates(const TempDir& dir)
{
    TestCertificates made;
    made.dir = dir.path();
    ChildProcess openssl;
    if (!openssl.start("/bin/sh", {"-c", "cd \"$1\" && sh \"$2\"", "sh", dir.path(), MAKE_TEST_CERTIFICATES})) {
        made.error = openssl.startError();
        return made;
    }
    made.made = openssl.exitCode() == 0;
    if (!made.made)
        made.error = openssl.err();
    return made;
}

}  // namespace

const TestCertificates& testCertificates()
{
    // Declared before the certificates, which are made in it; statics are destroyed in reverse
    // order, so the directory outlives them.
    static const std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    static const TestCertificates certificates = makeCertificates(*dir);
    return certificates;
}

std::vector<std::string> tlsServerArgs()
{
    const TestCertificates& c = testCertificates();
    return {"--tls-cert", c.pem("server"), "--tls-key", c.key("server"), "--tls-ca", c.pem("ca")};
}

TlsMaster::~TlsMaster()
{
    // With close_notify: a session dropped without it is taken for a
    // broken one and never resumed.
    if (ssl_ && SSL_is_init_finished(ssl_.get()))
        (void)SSL_shutdown(ssl_.get());
    // SSL_set_fd leaves the descriptor's ownership with the caller, so freeing the session does
    // not close it. The shutdown above still needs it open, hence the close comes last.
    ssl_.reset();
    if (fd_ != -1)
        close(fd_);
}

bool TlsMaster::connect(int port, const std::string& name, std::string& why, SSL_SESSION* resume)
{
    // SSL_write sends without MSG_NOSIGNAL: a bridge that has refused the
    // connection would end the test process. The bridges it starts get
    // SIGPIPE back at its default.
    std::signal(SIGPIPE, SIG_IGN);
    const TestCertificates& c = testCertificates();
    context_.reset(SSL_CTX_new(TLS_client_method()));
    if (!context_ || SSL_CTX_load_verify_locations(context_.get(), c.pem("ca").c_str(), nullptr) != 1
        || (!name.empty()
            && (SSL_CTX_use_certificate_file(context_.get(), c.pem(name).c_str(), SSL_FILETYPE_PEM) != 1
                || SSL_CTX_use_PrivateKey_file(context_.get(), c.key(name).c_str(), SSL_FILETYPE_PEM) != 1))) {
        why = "client context: " + std::string(ERR_error_string(ERR_get_error(), nullptr));
        return false;
    }
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    fd_ = connectRaw(port);
    if (fd_ == -1) {
        why = "connect: " + std::string(std::strerror(errno));
        return false;
    }
    // Set before the handshake, so that a silent server makes SSL_connect fail too instead of
    // blocking for ever.
    const timeval wait{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    // Together with SSL_VERIFY_PEER this fails the handshake unless the server's certificate is
    // valid for 127.0.0.1.
    SSL_set1_host(ssl_.get(), "127.0.0.1");
    if (resume != nullptr && SSL_set_session(ssl_.get(), resume) != 1) {
        why = "session: " + std::string(ERR_error_string(ERR_get_error(), nullptr));
        return false;
    }
    if (SSL_connect(ssl_.get()) != 1) {
        why = "handshake: " + std::string(ERR_error_string(ERR_get_error(), nullptr));
        return false;
    }
    return true;
}

bool TlsMaster::resumed() const
{
    return ssl_ && SSL_session_reused(ssl_.get()) == 1;
}

// SSL_get1_session takes a reference of its own, so the session can be offered again after this
// master is destroyed.
SSL_SESSION* TlsMaster::session() const
{
    return ssl_ ? SSL_get1_session(ssl_.get()) : nullptr;
}

std::vector<uint8_t> TlsMaster::ask(const std::vector<uint8_t>& adu)
{
    return send(adu) ? answer() : std::vector<uint8_t>{};
}

bool TlsMaster::send(const std::vector<uint8_t>& bytes)
{
    return ssl_ && SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

std::vector<uint8_t> TlsMaster::answer()
{
    if (!ssl_)
        return {};
    std::vector<uint8_t> answer(6);
    // SSL_read may return less than asked for, so it is repeated until size bytes are there. A
    // close, an error and a time-out all end it alike.
    const auto readExactly = [&](uint8_t* into, size_t size) {
        size_t have = 0;
        while (have < size) {
            const int got = SSL_read(ssl_.get(), into + have, static_cast<int>(size - have));
            if (got <= 0)
                return false;
            have += static_cast<size_t>(got);
        }
        return true;
    };
    if (!readExactly(answer.data(), 6))
        return {};
    // Bytes 4 and 5 hold the count of bytes after them, high byte first: 00 04 gives 4, so 10
    // bytes in all. At least a unit identifier and a function code must follow, and 254 is the
    // most a Modbus TCP frame of 260 bytes leaves.
    const size_t following = static_cast<size_t>((answer[4] << 8) | answer[5]);
    if (following < 2 || following > 254)
        return {};
    answer.resize(6 + following);
    if (!readExactly(answer.data() + 6, following))
        return {};
    return answer;
}
