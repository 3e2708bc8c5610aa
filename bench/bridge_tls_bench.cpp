// The bridge's TLS listener against its plain one, both ports of the same
// bridge process in the same run: requests per second at a number of
// connections, each connection a thread sending the bridge benchmark's mix
// one request at a time through the same hand-made Modbus TCP client, in
// the clear or over TLS (a client that reconnects resumes its session).
// Then the handshake alone: one connection after the other, each a full
// handshake with a fresh session or one resuming the last, and one request
// answered, so that the bridge has checked the certificate. The bridge's
// CPU comes from /proc/PID/stat. Nothing is checked against a limit.
//
//   bridge_tls_bench [--seconds 1] [--rounds 3] [--connections 1,8,64]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge_targets.h"
#include "child_process.h"
#include "count_list.h"
#include "percentiles.h"
#include "process_cpu.h"
#include "scratch_dir.h"
#include "stop_request.h"

#ifndef PINBRIDGE_PATH
#error "PINBRIDGE_PATH must name the built pinbridge"
#endif
#ifndef MAKE_TEST_CERTIFICATES
#error "MAKE_TEST_CERTIFICATES must name the tests' certificate script"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Reads ask for this many bits and each thread writes coil c % kMixBits, so the writes land among
// the coils that are read. It also goes into a single frame byte in requestOf, so it must stay
// below 256.
constexpr int kMixBits = 20;
// Half inputs and half outputs: 40 entries map discrete inputs 0 to 19 and coils 0 to 19, just the
// bits the mix touches. A smaller map would leave part of each read unmapped.
constexpr int kMapPins = 40;

struct CtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
// Gives back one reference, not necessarily the session itself: an SSL still using the session
// holds its own.
struct SessionFree {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

struct Settings {
    // Length of one round for one side; plain and TLS each get the full time, as does each kind of
    // handshake.
    double seconds = 1.0;
    int rounds = 3;
    std::vector<int> connections = {1, 8, 64};
};

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connectLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Requests are 12 bytes, so without TCP_NODELAY Nagle's algorithm could hold one back and the
    // figures would show that delay instead of the bridge's cost.
    const int one = 1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        close(fd);
        return -1;
    }
    // A bridge that stops answering makes a read fail after 5 seconds instead of blocking its
    // thread for good, which would also block the join in runLoad. OpenSSL reads from the same
    // descriptor, so the limit holds for handshakes too.
    const timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

// One master's connection, plain or over TLS.
class Connection {
public:
    // Deleting the copy constructor below removes the implicit default one, so it is asked for
    // here. A copy would close the same descriptor twice.
    Connection() = default;
    ~Connection() { drop(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // With context, a TLS connection offering resume (may be null).
    bool open(int port, SSL_CTX* context, SSL_SESSION* resume)
    {
        // Reopening the same object is how a thread reconnects. This frees the old SSL, so a
        // session passed as resume must be held by the caller through a reference of its own.
        drop();
        fd_ = connectLoopback(port);
        if (fd_ == -1)
            return false;
        if (context == nullptr)
            return true;
        // From here on a non-null ssl_ makes every read and write go through TLS. The session has
        // to be set before SSL_connect, because the first handshake message already offers it.
        ssl_.reset(SSL_new(context));
        if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1 || (resume != nullptr && SSL_set_session(ssl_.get(), resume) != 1)
            || SSL_connect(ssl_.get()) != 1) {
            // OpenSSL's error queue belongs to the thread and outlives this connection; emptying
            // it keeps a failed attempt from colouring later calls.
            ERR_clear_error();
            drop();
            return false;
        }
        return true;
    }

    // Can be called in any state and repeatedly. The order matters: close_notify needs both the
    // SSL and the open socket, and is sent only when the handshake was finished. SSL_shutdown is
    // called once, so the peer's own close_notify is not waited for.
    void drop()
    {
        // A session dropped without close_notify is taken for a broken
        // one and never offered again.
        if (ssl_ && SSL_is_init_finished(ssl_.get()))
            (void)SSL_shutdown(ssl_.get());
        // SSL_free does not close a descriptor given with SSL_set_fd, hence the separate close
        // that follows.
        ssl_.reset();
        if (fd_ != -1)
            close(fd_);
        fd_ = -1;
    }

    // One request and its whole answer. After false the stream may stand in the middle of an
    // answer, so the connection has to be reopened before it is used again.
    bool ask(const uint8_t* request, size_t size)
    {
        if (fd_ == -1 || !writeAll(request, size))
            return false;
        // Room for the largest Modbus TCP frame: the 6 bytes read first and at most 254 after
        // them.
        uint8_t answer[260];
        if (!readAll(answer, 6))
            return false;
        // Bytes 4 and 5 hold the big-endian count of what follows them. A read of 20 bits is
        // answered with unit, function, byte count and 3 data bytes, so 6 follow and the frame has
        // 12 bytes.
        const size_t following = static_cast<size_t>((answer[4] << 8) | answer[5]);
        // At least 2 following bytes ensure that answer[7], the function code, was really
        // received; at most 254 keeps the read inside the buffer. An exception answer has 0x80
        // added to the function code, so it differs from the request and counts as a failure.
        return following >= 2 && following <= 254 && readAll(answer + 6, following) && answer[7] == request[7];
    }

    // False for a plain connection and after drop, as both have no SSL.
    bool resumed() const { return ssl_ && SSL_session_reused(ssl_.get()) == 1; }
    // The session to resume the next connection with; null for a plain one.
    Session session() const { return Session(ssl_ ? SSL_get1_session(ssl_.get()) : nullptr); }

private:
    bool writeAll(const uint8_t* bytes, size_t size)
    {
        // In OpenSSL's default mode a blocking write succeeds only once all bytes are written. Its
        // socket writes do not use MSG_NOSIGNAL, so this branch depends on main ignoring SIGPIPE.
        if (ssl_) {
            size_t written = 0;
            return SSL_write_ex(ssl_.get(), bytes, size, &written) == 1 && written == size;
        }
        // A single send without a loop: a short count for these 12 bytes is treated as a failure
        // like any other.
        return send(fd_, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }

    bool readAll(uint8_t* into, size_t size)
    {
        // TCP keeps no message boundaries, so 6 wanted bytes may come as 4 and then 2; the loop
        // goes on until size bytes are there.
        size_t have = 0;
        while (have < size) {
            if (ssl_) {
                size_t got = 0;
                if (SSL_read_ex(ssl_.get(), into + have, size - have, &got) != 1) {
                    ERR_clear_error();
                    return false;
                }
                have += got;
            } else {
                const ssize_t got = recv(fd_, into + have, size - have, 0);
                // 0 means the bridge closed the connection, -1 an error or the receive timeout;
                // neither can complete the answer.
                if (got <= 0)
                    return false;
                have += static_cast<size_t>(got);
            }
        }
        return true;
    }

    // -1 while not connected, which ask checks first. ssl_ is set only along with a valid fd_ and
    // stays null on a plain connection.
    int fd_ = -1;
    std::unique_ptr<SSL, SslFree> ssl_;
};

// The benchmark's mix: read discrete inputs, read coils, write a coil that
// flips each time.
void requestOf(uint64_t step, int coil, int& level, uint8_t request[12])
{
    // The low 16 bits of the step, so the transaction id starts again at 0 after 65535.
    const uint16_t id = static_cast<uint16_t>(step);
    // Transaction id, protocol 0, length 6, unit 1, then the function code filled in below, start
    // address 0 and the bit count. The two reads need only the function code: step 4 gives 4 % 3 =
    // 1, a read of coils 0 to 19 with id 4.
    uint8_t frame[12] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, 0, 6, 1, 0, 0, 0, 0, kMixBits};
    switch (step % 3) {
    case 0:
        frame[7] = 0x02;
        break;
    case 1:
        frame[7] = 0x01;
        break;
    default:
        // The level lives with the caller and changes only on writes. Starting from 0, a thread's
        // first write switches its coil on (0xff00) and its second switches it off (0x0000).
        level ^= 1;
        frame[7] = 0x05;
        frame[9] = static_cast<uint8_t>(coil);
        frame[10] = level != 0 ? 0xff : 0x00;
        frame[11] = 0x00;
        break;
    }
    std::memcpy(request, frame, sizeof frame);
}

// The figures count only when measured is true; a zero CPU value can also mean that the bridge's
// CPU time could not be read.
struct LoadFigures {
    bool measured = false;
    double requestsPerSecond = 0.0;
    double cpuMicrosPerRequest = 0.0;
    uint64_t failures = 0;
    // Attempts, counted before the new connection is tried, so resumed can be lower because an
    // open failed or because a full handshake was made.
    uint64_t reconnects = 0;
    uint64_t resumed = 0;
};

// Opens all connections first, so that their handshakes stay out of the timed load, then runs one
// thread on each until the deadline. A null context selects the plain protocol. If one connection
// cannot be opened, the result comes back unmeasured.
LoadFigures runLoad(pid_t bridge, int port, SSL_CTX* context, int connections, double seconds)
{
    LoadFigures figures;
    // Held by pointer since a Connection can be neither copied nor moved.
    std::vector<std::unique_ptr<Connection>> open;
    for (int c = 0; c < connections; c++) {
        open.push_back(std::make_unique<Connection>());
        if (!open.back()->open(port, context, nullptr)) {
            std::fprintf(stderr, "cannot open connection %d of %d\n", c + 1, connections);
            return figures;
        }
    }
    // One slot per thread in each vector, so the counters need no lock; they are added up only
    // after the join.
    std::vector<uint64_t> requests(static_cast<size_t>(connections)), failures(requests.size()),
        reconnects(requests.size()), resumed(requests.size());
    // Two gates: ready opens when every thread has started, go when the deadline is set. The
    // deadline is an ordinary variable, and it is the release of go that makes its value visible
    // to the threads.
    std::latch ready(connections);
    std::latch go(1);
    Clock::time_point deadline;
    std::vector<std::jthread> threads;
    for (int c = 0; c < connections; c++)
        threads.emplace_back([&, c] {
            Connection& connection = *open[static_cast<size_t>(c)];
            // A reference of the thread's own, since reconnecting frees the SSL it came from. Null
            // on a plain connection.
            Session session = connection.session();
            int level = 0;
            uint8_t request[12];
            ready.count_down();
            go.wait();
            // Starting at c spreads the mix: threads 0, 1 and 2 begin with inputs, coils and a
            // write. The deadline is looked at only between requests, so one under way is still
            // finished and counted.
            for (uint64_t step = static_cast<uint64_t>(c); Clock::now() < deadline && !stopRequested(); step++) {
                requestOf(step, c % kMixBits, level, request);
                if (connection.ask(request, sizeof request)) {
                    requests[static_cast<size_t>(c)]++;
                    continue;
                }
                // The failed request is not repeated; the loop goes on with the next step on a new
                // connection.
                failures[static_cast<size_t>(c)]++;
                reconnects[static_cast<size_t>(c)]++;
                if (connection.open(port, context, session.get()) && connection.resumed())
                    resumed[static_cast<size_t>(c)]++;
                // A failed open leaves no SSL and gives null here; the previous session is then
                // kept for the next attempt.
                if (Session newer = connection.session())
                    session = std::move(newer);
            }
        });
    // The CPU reading waits for all threads to be ready, so it comes after every connection was
    // opened.
    ready.wait();
    ProcessCpu before, after;
    const bool cpuBefore = readProcessCpu(bridge, before);
    const Clock::time_point started = Clock::now();
    deadline = started + std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
    go.count_down();
    for (std::jthread& thread : threads)
        thread.join();
    // Taken after the join, so it includes requests that ran past the deadline. Dividing by the
    // nominal seconds would overstate the rate.
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const bool cpuAfter = readProcessCpu(bridge, after);
    uint64_t total = 0;
    for (size_t c = 0; c < requests.size(); c++) {
        total += requests[c];
        figures.failures += failures[c];
        figures.reconnects += reconnects[c];
        figures.resumed += resumed[c];
    }
    figures.measured = total > 0 && elapsed > 0.0;
    figures.requestsPerSecond = static_cast<double>(total) / elapsed;
    // Seconds to microseconds per answered request: 0.5 s of CPU over 20000 requests gives 25.
    // Failed requests cost CPU as well but are not in the divisor.
    if (cpuBefore && cpuAfter && total > 0)
        figures.cpuMicrosPerRequest = (after.ownSeconds - before.ownSeconds) * 1e6 / static_cast<double>(total);
    return figures;
}

// handshakes counts only connections whose request was answered; the rest go to failures and enter
// neither the rate nor the CPU divisor.
struct HandshakeFigures {
    uint64_t handshakes = 0;
    uint64_t resumed = 0;
    uint64_t failures = 0;
    double perSecond = 0.0;
    double cpuMillisEach = 0.0;
};

// One handshake after the other, each followed by a request answered.
HandshakeFigures runHandshakes(pid_t bridge, int port, SSL_CTX* context, bool resume, double seconds)
{
    HandshakeFigures figures;
    Session session;
    const uint8_t readCoil[12] = {0, 1, 0, 0, 0, 6, 1, 1, 0, 0, 0, 1};
    if (resume) {
        // The session to start from; its tickets come with the first answer.
        Connection first;
        // This connection is made before the clock and the CPU reading start, so its full
        // handshake is not charged to the resumed ones. If it fails, all figures stay 0.
        if (!first.open(port, context, nullptr) || !first.ask(readCoil, sizeof readCoil))
            return figures;
        session = first.session();
    }
    ProcessCpu before, after;
    const bool cpuBefore = readProcessCpu(bridge, before);
    const Clock::time_point started = Clock::now();
    const Clock::time_point deadline = started + std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
    while (Clock::now() < deadline && !stopRequested()) {
        // Local to the loop, so each turn ends by closing the connection, and that closing is part
        // of the measured time.
        Connection connection;
        if (!connection.open(port, context, resume ? session.get() : nullptr)
            || !connection.ask(readCoil, sizeof readCoil)) {
            figures.failures++;
            continue;
        }
        figures.handshakes++;
        if (connection.resumed())
            figures.resumed++;
        // The next connection offers the session of the latest one, so each resumption builds on
        // the one before it.
        if (resume)
            if (Session newer = connection.session())
                session = std::move(newer);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const bool cpuAfter = readProcessCpu(bridge, after);
    figures.perSecond = static_cast<double>(figures.handshakes) / elapsed;
    if (cpuBefore && cpuAfter && figures.handshakes > 0)
        figures.cpuMillisEach = (after.ownSeconds - before.ownSeconds) * 1e3 / static_cast<double>(figures.handshakes);
    return figures;
}

// Runs the script inside the scratch directory, where startBridge and clientContext then look for
// the files. Both paths are passed as $1 and $2 rather than pasted into the command, so spaces in
// them do no harm; the extra "sh" fills $0.
bool makeCertificates(const ScratchDir& scratch)
{
    ChildProcess openssl;
    if (!openssl.start({"/bin/sh", "-c", "cd \"$1\" && sh \"$2\" 2>/dev/null", "sh", scratch.path(),
                        MAKE_TEST_CERTIFICATES},
                       "/dev/null"))
        return false;
    while (openssl.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The wait status is looked at only once the child has ended. Death by a signal fails the
    // first test and counts as a failure too.
    if (!WIFEXITED(openssl.waitStatus()) || WEXITSTATUS(openssl.waitStatus()) != 0) {
        std::fprintf(stderr, "the certificates could not be made (%s)\n", MAKE_TEST_CERTIFICATES);
        return false;
    }
    return true;
}

// Shows only that something listens on the port; no handshake is made, even on the TLS one.
bool accepts(int port)
{
    const int fd = connectLoopback(port);
    if (fd == -1)
        return false;
    close(fd);
    return true;
}

// Binding to port 0 lets the kernel choose. The socket is closed again before the bridge binds, so
// another process can take the port in between, which is why startBridge makes several attempts.
// Returns 0 on failure.
int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool got = fd != -1 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                     && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd != -1)
        close(fd);
    return got ? ntohs(address.sin_port) : 0;
}

// The bridge with both listeners; false after reporting.
bool startBridge(const ScratchDir& scratch, ChildProcess& bridge, int& port, int& tlsPort)
{
    if (!scratch.write("pinmap.conf", pinMapText(kMapPins)))
        return false;
    for (int attempt = 0; attempt < 5; attempt++) {
        port = freePort();
        tlsPort = freePort();
        // The first port is already free again when the second is chosen, so both may be the same;
        // such a turn uses up an attempt.
        if (port == 0 || tlsPort == 0 || port == tlsPort)
            continue;
        if (!bridge.start({PINBRIDGE_PATH, "-q", "--config", scratch.file("pinmap.conf"), "--gpio",
                           "sim:" + scratch.file("header.sim"), "--port", std::to_string(port), "--tls-port",
                           std::to_string(tlsPort), "--tls-cert", scratch.file("server.pem"), "--tls-key",
                           scratch.file("server.key"), "--tls-ca", scratch.file("ca.pem")},
                          "/dev/null"))
            return false;
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        // A bridge that exits, for instance because a port was taken, ends the wait at once
        // instead of after 10 seconds.
        while (bridge.running() && Clock::now() < deadline) {
            if (accepts(port) && accepts(tlsPort))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Ends a bridge that ran but did not open both ports in time, before the next attempt uses
        // the same ChildProcess.
        bridge.kill();
    }
    std::fprintf(stderr, "the bridge did not start with its TLS listener\n");
    return false;
}

std::unique_ptr<SSL_CTX, CtxFree> clientContext(const ScratchDir& scratch)
{
    std::unique_ptr<SSL_CTX, CtxFree> context(SSL_CTX_new(TLS_client_method()));
    // The certificate goes in before the key, so that OpenSSL can check that the two belong
    // together. The operator pair is what this client presents to the bridge.
    if (!context || SSL_CTX_load_verify_locations(context.get(), scratch.file("ca.pem").c_str(), nullptr) != 1
        || SSL_CTX_use_certificate_file(context.get(), scratch.file("operator.pem").c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_use_PrivateKey_file(context.get(), scratch.file("operator.key").c_str(), SSL_FILETYPE_PEM)
               != 1) {
        std::fprintf(stderr, "client context: %s\n", ERR_error_string(ERR_get_error(), nullptr));
        return nullptr;
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // OpenSSL does not pick a client session from this cache by itself; what is offered is only
    // what Connection::open passes to SSL_set_session.
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_CLIENT);
    return context;
}

// Connections at most: each is a thread here and a descriptor in the
// bridge's socket set.
constexpr int kMostConnections = 900;

// Returns 0 to go on or 64 for a usage error. Each option takes a value, so an option at the end
// of the line is refused.
int parseSettings(int argc, char* argv[], Settings& settings)
{
    for (int i = 1; i < argc; i++) {
        const std::string option = argv[i];
        const std::string value = i + 1 < argc ? argv[i + 1] : "";
        bool good = i + 1 < argc;
        char* end = nullptr;
        if (good && option == "--seconds") {
            settings.seconds = std::strtod(value.c_str(), &end);
            // The end pointer rejects an empty value and trailing text: "2s" stops at the s. A NaN
            // fails the range comparisons.
            good = end != value.c_str() && *end == '\0' && settings.seconds >= 0.1 && settings.seconds <= 3600;
        } else if (good && option == "--rounds") {
            settings.rounds = static_cast<int>(std::strtol(value.c_str(), &end, 10));
            good = end != value.c_str() && *end == '\0' && settings.rounds >= 1 && settings.rounds <= 100;
        } else if (good && option == "--connections") {
            good = parseCountList(value, kMostConnections, settings.connections);
        } else {
            good = false;
        }
        if (!good) {
            std::fprintf(stderr, "usage: bridge_tls_bench [--seconds S] [--rounds N] [--connections LIST]\n");
            return 64;
        }
        // Steps over the value just used.
        i++;
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    Settings settings;
    if (const int usage = parseSettings(argc, argv, settings); usage != 0)
        return usage;
    if (!installStopHandlers())
        return 1;
    // Without this, a TLS write to a connection the bridge has closed would end the whole
    // benchmark instead of counting as a failure.
    std::signal(SIGPIPE, SIG_IGN);
    ScratchDir scratch;
    if (!scratch.create("bridge-tls-bench.") || !makeCertificates(scratch))
        return 1;
    const std::unique_ptr<SSL_CTX, CtxFree> context = clientContext(scratch);
    if (!context)
        return 1;
    ChildProcess bridge;
    int port = 0;
    int tlsPort = 0;
    if (!startBridge(scratch, bridge, port, tlsPort))
        return 1;

    std::printf("pinbridge -q, %d pins, one process serving a plain and a TLS port on 127.0.0.1 (%s);\n"
                "%d rounds of %.1f s per point, plain and TLS in turn (medians shown); the bridge benchmark's mix,\n"
                "one thread per connection, one request at a time. cpu us: the bridge's utime + stime per\n"
                "request. %ld CPUs online, load averages %s.\n",
                kMapPins, OpenSSL_version(OPENSSL_VERSION), settings.rounds, settings.seconds,
                sysconf(_SC_NPROCESSORS_ONLN), loadAverages().c_str());
    std::printf("\n%5s  %10s %7s  %10s %7s %6s %8s  %7s %7s\n", "conns", "plain req/s", "cpu us", "TLS req/s",
                "cpu us", "fail", "resumed", "TLS/pl", "cpu");
    for (int connections : settings.connections) {
        std::vector<double> plain, tls, plainCpu, tlsCpu;
        uint64_t failures = 0, reconnects = 0, resumed = 0;
        for (int round = 0; round < settings.rounds && !stopRequested(); round++) {
            // Plain and TLS run back to back in each round, so other load on the machine tends to
            // touch both sides of the ratio.
            const LoadFigures p = runLoad(bridge.pid(), port, nullptr, connections, settings.seconds);
            const LoadFigures t = runLoad(bridge.pid(), tlsPort, context.get(), connections, settings.seconds);
            // Rounds without a result are left out, so that they do not pull the median towards 0.
            if (p.measured) {
                plain.push_back(p.requestsPerSecond);
                plainCpu.push_back(p.cpuMicrosPerRequest);
            }
            if (t.measured) {
                tls.push_back(t.requestsPerSecond);
                tlsCpu.push_back(t.cpuMicrosPerRequest);
            }
            // Failures are summed over both sides, while reconnects and resumed come from TLS
            // alone, as a plain connection has no session.
            failures += p.failures + t.failures;
            reconnects += t.reconnects;
            resumed += t.resumed;
        }
        // Also reached when a stop request kept the rounds from running.
        if (plain.empty() || tls.empty()) {
            std::printf("%5d  not measured\n", connections);
            continue;
        }
        // TLS over plain: 20000 against 40000 requests per second is a ratio of 0.5. Below 1 in
        // the rate and above 1 in the CPU column mean that TLS costs more.
        std::printf("%5d  %10.0f %7.1f  %10.0f %7.1f %6llu %3llu/%-4llu  %7s %7s\n", connections, median(plain),
                    median(plainCpu), median(tls), median(tlsCpu), static_cast<unsigned long long>(failures),
                    static_cast<unsigned long long>(resumed), static_cast<unsigned long long>(reconnects),
                    formatRatio(median(tls), median(plain)).c_str(),
                    formatRatio(median(tlsCpu), median(plainCpu)).c_str());
        std::fflush(stdout);
    }

    std::printf("\nHandshakes one after the other, each with one request answered (medians of %d rounds)\n",
                settings.rounds);
    std::printf("%-22s %12s %10s %9s %6s\n", "session", "handshakes/s", "cpu ms", "resumed", "fail");
    double fresh = 0.0;
    double freshCpu = 0.0;
    // Fresh has to come first, because the resumed row is divided by its medians.
    for (const bool resume : {false, true}) {
        std::vector<double> rate, cpu;
        uint64_t handshakes = 0, resumed = 0, failures = 0;
        for (int round = 0; round < settings.rounds && !stopRequested(); round++) {
            const HandshakeFigures h = runHandshakes(bridge.pid(), tlsPort, context.get(), resume, settings.seconds);
            rate.push_back(h.perSecond);
            cpu.push_back(h.cpuMillisEach);
            handshakes += h.handshakes;
            resumed += h.resumed;
            failures += h.failures;
        }
        // There is at least one round, so this is empty only when a stop was requested before the
        // first.
        if (rate.empty())
            break;
        std::printf("%-22s %12.0f %10.3f %4llu/%-4llu %6llu", resume ? "resumed" : "fresh, full handshake",
                    median(rate), median(cpu), static_cast<unsigned long long>(resumed),
                    static_cast<unsigned long long>(handshakes), static_cast<unsigned long long>(failures));
        if (resume)
            std::printf("   %s of fresh's rate, %s of its CPU", formatRatio(median(rate), fresh).c_str(),
                        formatRatio(median(cpu), freshCpu).c_str());
        else {
            fresh = median(rate);
            freshCpu = median(cpu);
        }
        std::printf("\n");
    }
    // Checked before the stop below; afterwards an end under load could not be told from the one
    // asked for here.
    if (!bridge.running())
        std::printf("\nthe bridge ended under load (%s)\n", DescribeWaitStatus(bridge.waitStatus()).c_str());
    bridge.stop(SIGTERM, std::chrono::milliseconds(200), std::chrono::milliseconds(3000));
    std::printf("\nload averages at the end: %s\n", loadAverages().c_str());
    // 130 is the shell's convention for a program ended by SIGINT, 128 + 2.
    return stopRequested() ? 130 : 0;
}
