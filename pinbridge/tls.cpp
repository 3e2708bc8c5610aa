/*
 * Loads the server's TLS settings, takes masters through the handshake and carries their bytes
 * afterwards. tlsOpen fills a TlsServer once; for each client tlsHandshake is then called for as
 * long as it answers Pending, and on Done it has set session.rights, which may point into that
 * TlsServer. From there on reads and writes go through kTlsIo, whose context is the client's SSL.
 * OpenSSL keeps its errors in one queue per thread, so the code empties it at several points to
 * keep one call's error from being taken for another's.
 */
#include "tls.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "diagnostics.h"
#include "file_handles.h"
#include "exit_status.h"

namespace {

// These stateless deleters let unique_ptr free OpenSSL's objects on every early return; unique_ptr
// does not call them for null.
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct X509CrlFree {
    void operator()(X509_CRL* crl) const { X509_CRL_free(crl); }
};
struct AsnObjectFree {
    void operator()(ASN1_OBJECT* object) const { ASN1_OBJECT_free(object); }
};
struct Utf8StringFree {
    void operator()(ASN1_UTF8STRING* text) const { ASN1_UTF8STRING_free(text); }
};
struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};

// The reason of the last OpenSSL error, and the queue emptied: a stale
// error would be blamed on the next call.
std::string sslReason()
{
    // ERR_get_error takes the oldest entry, normally where the failure began; the clear below
    // drops those that followed from it.
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0)
        return "no reason given";
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return text;
}

// False when the file does not open or reading it fails hard. An empty file succeeds with empty
// text: bad() is asked of in, not of content, whose failbit is set when nothing is copied.
bool readText(const std::string& path, std::string& text)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return !in.bad();
}

// Both cases are taken: 'f' and 'F' each give 5 + 10 = 15. On false, value is left as it was.
bool hexDigit(char c, int& value)
{
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    else
        return false;
    return true;
}

// Turns OpenSSL's outcomes into what ClientIoOps::read promises: the peer's close notice becomes
// 0, a wait becomes EAGAIN, and any other failure ECONNRESET, so the caller needs to know nothing
// of TLS.
ssize_t tlsRead(const ClientIo& io, uint8_t* buffer, size_t size)
{
    SSL* ssl = static_cast<SSL*>(io.context);
    size_t got = 0;
    if (SSL_read_ex(ssl, buffer, size, &got) == 1)
        return static_cast<ssize_t>(got);
    // SSL_read_ex reports failure as 0, the result SSL_get_error has to be given. It looks at the
    // error queue too, so it must come before the clear.
    const int error = SSL_get_error(ssl, 0);
    ERR_clear_error();
    switch (error) {
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    // A key update may want the socket to take a record first; the next
    // readable turn goes on with it.
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        errno = EAGAIN;
        return -1;
    default:
        errno = ECONNRESET;
        return -1;
    }
}

bool tlsWrite(const ClientIo& io, const uint8_t* bytes, size_t size)
{
    SSL* ssl = static_cast<SSL*>(io.context);
    size_t written = 0;
    // A master that does not take its answers fills the socket: this fails
    // with WANT_WRITE rather than waiting, and the client is closed.
    const bool done = SSL_write_ex(ssl, bytes, size, &written) == 1 && written == size;
    if (!done)
        ERR_clear_error();
    return done;
}

// One TLS record can hold more than a read asked for. The rest is then already off the socket,
// which may never turn readable for it, so the caller has to ask here.
bool tlsPending(const ClientIo& io)
{
    return SSL_pending(static_cast<SSL*>(io.context)) > 0;
}

// A subject too long for the buffer comes out shortened but still terminated. It is only printed
// here; no decision rests on it.
std::string subjectOf(X509* certificate)
{
    char text[512];
    X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
    return text;
}

// The role the certificate carries; false when it has none, or none that
// reads as a UTF8String.
bool roleOf(X509* certificate, std::string& role)
{
    // The 1 has the text read as dotted numbers only, with no lookup of object names.
    std::unique_ptr<ASN1_OBJECT, AsnObjectFree> oid(OBJ_txt2obj(kRoleOid, 1));
    if (!oid)
        return false;
    // -1 starts the search at the first extension, and the first match is the one used.
    const int index = X509_get_ext_by_OBJ(certificate, oid.get(), -1);
    if (index < 0)
        return false;
    X509_EXTENSION* extension = X509_get_ext(certificate, index);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
    // The extension's bytes are themselves DER: the role "op" is 0C 02 6F 70, that is tag, length,
    // text. d2i moves the pointer it is given past what it has read, so it gets this local one;
    // the bytes stay the certificate's.
    const unsigned char* der = ASN1_STRING_get0_data(data);
    std::unique_ptr<ASN1_UTF8STRING, Utf8StringFree> text(
        d2i_ASN1_UTF8STRING(nullptr, &der, ASN1_STRING_length(data)));
    if (!text)
        return false;
    role.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text.get())),
                static_cast<size_t>(ASN1_STRING_length(text.get())));
    // An empty string counts as no role, so the caller falls back to the default role.
    return !role.empty();
}

// Why the handshake failed: the verification's own text when the peer's
// certificate was refused, else OpenSSL's reason.
std::string handshakeReason(SSL* ssl, int error)
{
    // Asked first because the queue would only tell that verification failed, not why. A master
    // that sent no certificate leaves X509_V_OK here and gets the queue's reason.
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        ERR_clear_error();
        return X509_verify_cert_error_string(verified);
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        return "connection closed during the handshake";
    return sslReason();
}

}  // namespace

// The order is that of ClientIoOps's fields. The extern declaration in tls.h makes this visible to
// other files; const alone would keep it to this one.
const ClientIoOps kTlsIo = {tlsRead, tlsWrite, tlsPending, true};

bool roleNameValid(const std::string& name)
{
    // The loop below would let an empty name pass.
    if (name.empty())
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                        || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// The table is built in parsed and handed over only once the whole text is accepted, so on false
// roles is unchanged. Line numbers count from 1, blank and comment lines included. A text without
// roles gives an empty table.
bool parseRoles(const std::string& text, const std::string& path, RoleTable& roles, std::string& why)
{
    RoleTable parsed;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); number++) {
        const auto refuse = [&](const std::string& reason) {
            why = path + ":" + std::to_string(number) + ": " + reason;
            return false;
        };
        // Cut off before the colon is looked for, so a ':' inside a comment does not make a role
        // line.
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            return refuse("no ':' after the role's name");
        std::string name = line.substr(first, colon - first);
        // With nothing before the colon the search gives npos, and npos + 1 wraps to 0: the name
        // stays empty and is refused below.
        name.erase(name.find_last_not_of(" \t") + 1);
        if (!roleNameValid(name))
            return refuse("bad role name '" + name + "' (letters, digits, '-', '_' and '.')");
        if (parsed.count(name) != 0)
            return refuse("role '" + name + "' named twice");
        FunctionRights rights;
        std::istringstream codes(line.substr(colon + 1));
        std::string code;
        while (codes >> code) {
            int high = 0;
            int low = 0;
            if (code.size() != 2 || !hexDigit(code[0], high) || !hexDigit(code[1], low))
                return refuse("bad function code '" + code + "' (two hex digits, as 03 or 0F)");
            // For "op: 01 0F" this sets bits 0 * 16 + 1 = 1 and 0 * 16 + 15 = 15. Two digits reach
            // at most FF, 255, the last bit of the set. A role with no codes is accepted and may
            // use nothing.
            rights.set(static_cast<size_t>(high * 16 + low));
        }
        parsed[name] = rights;
    }
    roles = parsed;
    return true;
}

namespace {

// A line as printf would make it, for a caller that reports it its way.
__attribute__((format(printf, 1, 2))) std::string formatted(const char* format, ...)
{
    // For withErrno, whose errno is the one of the failed call.
    const int saved = errno;
    // A longer line is cut to 1023 characters and still terminated.
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    errno = saved;
    return line;
}

// text, ": " and the text of errno as it was on the call.
std::string withErrno(const std::string& text)
{
    return text + ": " + std::strerror(errno);
}

}  // namespace

// The first failure returns at once, and server then keeps what was made so far. The certificate
// has to be loaded before the key, which is matched against it.
int tlsOpen(const TlsSettings& settings, TlsServer& server, std::string& why)
{
    ERR_clear_error();
    server.context.reset(SSL_CTX_new(TLS_server_method()));
    if (!server.context) {
        why = formatted("cannot make the TLS context: %s", sslReason().c_str());
        return kExitBackend;
    }
    SSL_CTX* context = server.context.get();
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        why = formatted("cannot require TLS 1.2: %s", sslReason().c_str());
        return kExitBackend;
    }
    if (SSL_CTX_use_certificate_chain_file(context, settings.cert.c_str()) != 1) {
        why = formatted("%s: cannot load the certificate: %s", settings.cert.c_str(), sslReason().c_str());
        return kExitBackend;
    }
    if (SSL_CTX_use_PrivateKey_file(context, settings.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // A key of another certificate is refused here already, with
        // OpenSSL's "key values mismatch".
        why = formatted("%s: cannot load the key of %s: %s", settings.key.c_str(), settings.cert.c_str(), sslReason().c_str());
        return kExitBackend;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        why = formatted("%s: not the key of %s: %s", settings.key.c_str(), settings.cert.c_str(), sslReason().c_str());
        return kExitBackend;
    }
    if (SSL_CTX_load_verify_locations(context, settings.ca.c_str(), nullptr) != 1) {
        why = formatted("%s: cannot load the CA: %s", settings.ca.c_str(), sslReason().c_str());
        return kExitBackend;
    }
    if (!settings.crl.empty()) {
        std::unique_ptr<FILE, FileClose> file(std::fopen(settings.crl.c_str(), "re"));
        if (!file) {
            why = withErrno(formatted("%s: cannot read the revocation list", settings.crl.c_str()));
            return kExitBackend;
        }
        std::unique_ptr<X509_CRL, X509CrlFree> crl(PEM_read_X509_CRL(file.get(), nullptr, nullptr, nullptr));
        X509_STORE* store = SSL_CTX_get_cert_store(context);
        // The store takes its own reference, so crl can drop this one when the block ends.
        if (!crl || X509_STORE_add_crl(store, crl.get()) != 1) {
            why = formatted("%s: cannot load the revocation list: %s", settings.crl.c_str(), sslReason().c_str());
            return kExitBackend;
        }
        // Adding the list is not enough: without this flag it is not consulted. With it, a
        // master's certificate is also refused when no list from its issuer is found.
        X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    }
    // SSL_VERIFY_PEER alone asks for a certificate but lets a master without one through; the
    // second flag fails its handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // A master that comes back offers its session to resume it. With the
    // peer's certificate checked, OpenSSL refuses the handshake outright
    // unless the sessions are tied to this server by a context of their
    // own; with it, the session resumes and keeps the verified peer.
    static const unsigned char kSessionContext[] = "pinbridge";
    if (SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1) != 1) {
        why = formatted("cannot set the TLS session context: %s", sslReason().c_str());
        return kExitBackend;
    }
    // Renegotiation would run a handshake in the middle of serving, which
    // the loop does not expect.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);

    // Kept apart from the table because an empty table means something else: without a file every
    // function is allowed, with a file that names no role none is.
    server.rolesGiven = !settings.roles.empty();
    if (server.rolesGiven) {
        std::string text;
        if (!readText(settings.roles, text)) {
            why = withErrno(formatted("%s: cannot read the roles", settings.roles.c_str()));
            return kExitBackend;
        }
        if (!parseRoles(text, settings.roles, server.roles, why)) {
            return kExitUsage;
        }
        if (!settings.defaultRole.empty() && server.roles.count(settings.defaultRole) == 0) {
            why = formatted("%s: no role '%s', the default role", settings.roles.c_str(), settings.defaultRole.c_str());
            return kExitUsage;
        }
    }
    server.defaultRole = settings.defaultRole;

    // Non-blocking at both ends, so that passing an answer through the pair cannot stall the
    // serving loop.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == -1) {
        why = withErrno(formatted("cannot make the socket pair of the TLS answers"));
        return kExitBackend;
    }
    server.relay.replyEnd = FileDescriptor(ends[0]);
    server.relay.readEnd = FileDescriptor(ends[1]);
    return 0;
}

// Does one step and returns Pending while the socket must be waited for; wantsWrite, set anew each
// time, says for which direction. The rights may point into server, so server has to outlive the
// session and its table must not change meanwhile.
HandshakeStep tlsHandshake(const TlsServer& server, TlsSession& session, int socket)
{
    SSL* ssl = session.ssl.get();
    session.wantsWrite = false;
    ERR_clear_error();
    const int accepted = SSL_accept(ssl);
    if (accepted != 1) {
        const int error = SSL_get_error(ssl, accepted);
        if (error == SSL_ERROR_WANT_READ)
            return HandshakeStep::Pending;
        if (error == SSL_ERROR_WANT_WRITE) {
            session.wantsWrite = true;
            return HandshakeStep::Pending;
        }
        std::printf("TLS handshake from %s on socket %d refused: %s\n", session.peer.c_str(), socket,
                    handshakeReason(ssl, error).c_str());
        return HandshakeStep::Refused;
    }
    // The TLS part is over here, though the checks below can still refuse the master.
    session.handshaking = false;
    std::unique_ptr<X509, X509Free> certificate(SSL_get1_peer_certificate(ssl));
    if (!certificate) {
        std::printf("TLS handshake from %s on socket %d refused: no certificate\n", session.peer.c_str(), socket);
        return HandshakeStep::Refused;
    }
    const std::string subject = subjectOf(certificate.get());
    std::string role;
    // The certificate's own role comes first; the default stands in only where there is none. If
    // that is empty too, the master is refused.
    if (!roleOf(certificate.get(), role))
        role = server.defaultRole;
    if (role.empty()) {
        std::printf("TLS connection from %s on socket %d refused: no role in %s\n", session.peer.c_str(), socket,
                    subject.c_str());
        return HandshakeStep::Refused;
    }
    session.rights = nullptr;
    if (server.rolesGiven) {
        // A role the file does not name may use nothing: the file lists
        // what is allowed, not what is forbidden.
        const auto found = server.roles.find(role);
        session.rights = found != server.roles.end() ? &found->second : &server.noRights;
    }
    std::printf("TLS connection from %s on socket %d: %s, role %s\n", session.peer.c_str(), socket, subject.c_str(),
                role.c_str());
    return HandshakeStep::Done;
}

// Works without a TlsServer. PEM_read_X509 takes the first certificate in the file, which in a
// chain file is the server's own.
bool tlsCertificateFacts(const std::string& path, TlsCertificateFacts& facts, std::string& why)
{
    const FilePtr file(std::fopen(path.c_str(), "re"));
    if (!file) {
        why = withErrno(path + ": cannot read the certificate");
        return false;
    }
    ERR_clear_error();
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                                                 X509_free);
    if (!certificate) {
        why = path + ": cannot load the certificate: " + sslReason();
        return false;
    }
    char subject[512];
    X509_NAME_oneline(X509_get_subject_name(certificate.get()), subject, sizeof subject);
    facts.subject = subject;
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate.get());
    const std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new(BIO_s_mem()), BIO_free);
    // If the time cannot be printed, facts.notAfter stays as it was and the call still succeeds.
    if (text && ASN1_TIME_print(text.get(), notAfter) == 1) {
        char* data = nullptr;
        // data points into the BIO's own memory and has no terminating NUL, so it is copied by
        // length while text still lives.
        const long length = BIO_get_mem_data(text.get(), &data);
        facts.notAfter.assign(data, static_cast<size_t>(length));
    }
    // Negative when the end of validity is not later than the present moment.
    facts.expired = X509_cmp_current_time(notAfter) < 0;
    return true;
}
