#include "tls_support.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "bridge_support.h"

namespace {

// Debian 12's openssl 3.0 has no -not_before for "openssl x509 -req": the
// expired certificate is made by "openssl ca", which takes dates of the
// past.
const char kMakeCertificates[] = R"(set -eu
cat > ext.cnf <<'END'
[server]
subjectAltName = IP:127.0.0.1, DNS:localhost
[operator]
1.3.6.1.4.1.50316.802.1 = ASN1:UTF8String:Operator
[observer]
1.3.6.1.4.1.50316.802.1 = ASN1:UTF8String:Observer
[norole]
basicConstraints = CA:FALSE
END
cat > ca.cnf <<'END'
[ca]
default_ca = past
[past]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
END
: > index.txt
echo 01 > serial
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
authority() { key "$1"; openssl req -x509 -new -key "$1.key" -subj "/CN=$1 CA" -days 30 -out "$1.pem"; }
signed() {
    key "$1"
    openssl req -new -key "$1.key" -subj "/O=Valdor tests/CN=$1" -out "$1.csr"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 \
        -extfile ext.cnf -extensions "$3" -out "$1.pem"
}
authority ca
authority other
signed server ca server
signed operator ca operator
signed observer ca observer
signed norole ca norole
signed stranger other operator
key expired
openssl req -new -key expired.key -subj "/O=Valdor tests/CN=expired" -out expired.csr
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
    -startdate 20200101000000Z -enddate 20200201000000Z -extfile ext.cnf -extensions operator -notext
)";

TestCertificates makeCertificates(const TempDir& dir)
{
    TestCertificates made;
    made.dir = dir.path();
    dir.write("make.sh", kMakeCertificates);
    ChildProcess openssl;
    if (!openssl.start("/bin/sh", {"-c", "cd \"$1\" && sh make.sh", "sh", dir.path()})) {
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
    ssl_.reset();
    if (fd_ != -1)
        close(fd_);
}

bool TlsMaster::connect(int port, const std::string& name, std::string& why)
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
    const timeval wait{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    SSL_set1_host(ssl_.get(), "127.0.0.1");
    if (SSL_connect(ssl_.get()) != 1) {
        why = "handshake: " + std::string(ERR_error_string(ERR_get_error(), nullptr));
        return false;
    }
    return true;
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
    const size_t following = static_cast<size_t>((answer[4] << 8) | answer[5]);
    if (following < 2 || following > 254)
        return {};
    answer.resize(6 + following);
    if (!readExactly(answer.data() + 6, following))
        return {};
    return answer;
}
