// Modbus over TLS with a running bridge: who gets through the handshake,
// what each role may do, and that handshakes which never end hold neither
// the plain clients nor the bridge's descriptors.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <memory>
#include <vector>

#include "bridge_support.h"
#include "tls_support.h"

namespace {

const std::vector<uint8_t> kReadCoil = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01};
const std::vector<uint8_t> kWriteCoilOn = {0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00, 0x00, 0xff, 0x00};

// Coil 0 drives pin 12.
const char kPinmap[] = "12,O,0\n";

enum class Outcome { Answered, IllegalFunction, Refused };

struct CertificateCase {
    std::string name;
    std::string certificate;  // of testCertificates(); empty: none
    std::string roles;        // the roles file's text; empty: no --tls-roles
    std::string defaultRole;  // empty: no --tls-default-role
    std::vector<uint8_t> request;
    Outcome outcome;
    std::string line;  // on the bridge's standard output
    bool crl = false;  // true: --tls-crl with the CA's revocation list
};

void PrintTo(const CertificateCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kRoles = "# the plant's roles\nOperator: 01 02 03 04 05 0F\n\nObserver: 01 02 03 04\n";

BridgeSetup tlsSetup(const std::vector<std::string>& extra = {})
{
    BridgeSetup setup;
    setup.tlsPort = true;
    setup.args = tlsServerArgs();
    setup.args.insert(setup.args.end(), extra.begin(), extra.end());
    return setup;
}

class Certificates : public testing::TestWithParam<CertificateCase> {
protected:
    void SetUp() override
    {
        const TestCertificates& made = testCertificates();
        ASSERT_TRUE(made.made) << made.error;
    }
};

TEST_P(Certificates, DecideTheHandshakeAndTheFunctions)
{
    const CertificateCase& c = GetParam();
    BridgeProcess bridge;
    std::vector<std::string> extra;
    if (!c.roles.empty())
        extra = {"--tls-roles", bridge.dir.write("roles", c.roles)};
    if (!c.defaultRole.empty()) {
        extra.push_back("--tls-default-role");
        extra.push_back(c.defaultRole);
    }
    if (c.crl) {
        extra.push_back("--tls-crl");
        extra.push_back(testCertificates().crl());
    }
    ASSERT_TRUE(bridge.start(kPinmap, tlsSetup(extra)));

    TlsMaster master;
    std::string why;
    const bool connected = master.connect(bridge.tlsPort, c.certificate, why);
    const std::vector<uint8_t> answer = connected ? master.ask(c.request) : std::vector<uint8_t>{};
    ASSERT_TRUE(bridge.process.waitForOutput(c.line)) << bridge.process.out();
    const uint8_t function = c.request[7];
    switch (c.outcome) {
    case Outcome::Answered:
        ASSERT_TRUE(connected) << why;
        ASSERT_GE(answer.size(), 9u);
        EXPECT_EQ(answer[7], function);
        EXPECT_EQ(answer[0], c.request[0]);  // the transaction's own answer
        break;
    case Outcome::IllegalFunction:
        ASSERT_TRUE(connected) << why;
        EXPECT_EQ(answer, std::vector<uint8_t>({c.request[0], c.request[1], 0, 0, 0, 3, 1,
                                                static_cast<uint8_t>(function | 0x80), 0x01}));
        break;
    case Outcome::Refused:
        EXPECT_TRUE(answer.empty());
        EXPECT_EQ(CountOf(bridge.process.out(), "TLS connection from 127.0.0.1:"),
                  CountOf(bridge.process.out(), "refused: no role"))
            << bridge.process.out();
        break;
    }
    // A write reaches the pin only when it is answered as done; a refused
    // one drives nothing.
    const bool written = function == 0x05 && c.outcome == Outcome::Answered;
    if (written)
        EXPECT_TRUE(bridge.process.waitFor([&] { return bridge.level(12) == '1'; }));
    else
        EXPECT_EQ(bridge.level(12), '0');
    EXPECT_EQ(CountOf(bridge.process.out(), "Output pin 12 change"), written ? 1 : 0) << bridge.process.out();
    bridge.process.signal(SIGINT);
    EXPECT_EQ(bridge.process.exitCode(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, Certificates,
    testing::Values(
        CertificateCase{"OperatorReads", "operator", kRoles, "", kReadCoil, Outcome::Answered,
                        ": /O=Valdor tests/CN=operator, role Operator\n"},
        CertificateCase{"OperatorWrites", "operator", kRoles, "", kWriteCoilOn, Outcome::Answered,
                        ", role Operator\n"},
        CertificateCase{"ObserverReads", "observer", kRoles, "", kReadCoil, Outcome::Answered,
                        ": /O=Valdor tests/CN=observer, role Observer\n"},
        CertificateCase{"ObserverCannotWrite", "observer", kRoles, "", kWriteCoilOn, Outcome::IllegalFunction,
                        ", role Observer\n"},
        // The file lists what a role may do: one it does not name may do
        // nothing.
        CertificateCase{"RoleNotInTheFileCannotRead", "observer", "Operator: 01 05\n", "", kReadCoil,
                        Outcome::IllegalFunction, ", role Observer\n"},
        CertificateCase{"WithoutRolesFileObserverWrites", "observer", "", "", kWriteCoilOn, Outcome::Answered,
                        ", role Observer\n"},
        CertificateCase{"NoRoleIsRefused", "norole", kRoles, "", kReadCoil, Outcome::Refused,
                        "refused: no role in /O=Valdor tests/CN=norole\n"},
        CertificateCase{"NoRoleTakesTheDefaultToRead", "norole", kRoles, "Observer", kReadCoil, Outcome::Answered,
                        "CN=norole, role Observer\n"},
        CertificateCase{"NoRoleTakesTheDefaultNotToWrite", "norole", kRoles, "Observer", kWriteCoilOn,
                        Outcome::IllegalFunction, "CN=norole, role Observer\n"},
        CertificateCase{"ExpiredIsRefused", "expired", kRoles, "", kReadCoil, Outcome::Refused,
                        "refused: certificate has expired\n"},
        CertificateCase{"AnotherCaIsRefused", "stranger", kRoles, "", kWriteCoilOn, Outcome::Refused,
                        "refused: unable to get local issuer certificate\n"},
        CertificateCase{"NoCertificateIsRefused", "", kRoles, "Operator", kWriteCoilOn, Outcome::Refused,
                        "refused: error:0A0000C7:SSL routines::peer did not return a certificate\n"},
        CertificateCase{"RevokedIsRefused", "revoked", kRoles, "", kReadCoil, Outcome::Refused,
                        "refused: certificate revoked\n", true},
        // Without the list the same certificate passes: the refusal above
        // is the list's doing, not the certificate's.
        CertificateCase{"RevokedPassesWithoutTheList", "revoked", kRoles, "", kReadCoil, Outcome::Answered,
                        "CN=revoked, role Operator\n"},
        CertificateCase{"NotRevokedOfTheSameCaWrites", "operator", kRoles, "", kWriteCoilOn, Outcome::Answered,
                        "CN=operator, role Operator\n", true}),
    [](const testing::TestParamInfo<CertificateCase>& info) { return info.param.name; });

int openDescriptors(pid_t pid)
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (readdir(dir) != nullptr)
        count++;
    closedir(dir);
    return count - 2;  // . and ..
}

// Handshakes that never end, 200 of them at once, and garbage where a
// ClientHello belongs: the plain master is answered all the while, and
// once the handshake time-out has passed the bridge holds no descriptor
// more than before.
TEST(TlsHandshake, StalledOnesHoldNeitherTheLoopNorDescriptors)
{
    ASSERT_TRUE(testCertificates().made) << testCertificates().error;
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start(kPinmap, tlsSetup({"-q"})));
    const int baseline = openDescriptors(bridge.process.pid());
    ASSERT_GT(baseline, 0);
    const int closedBefore = CountOf(bridge.process.out(), "Connection closed on socket");

    constexpr int kStalled = 200;
    // A record header announcing a ClientHello of 512 bytes, and a few.
    const uint8_t halfHello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
    const auto beforeConnect = std::chrono::steady_clock::now();
    std::vector<int> stalled;
    for (int i = 0; i < kStalled; i++) {
        const int fd = connectRaw(bridge.tlsPort);
        ASSERT_NE(fd, -1) << std::strerror(errno);
        stalled.push_back(fd);
        if (i % 2 == 0) {
            ASSERT_EQ(send(fd, halfHello, sizeof halfHello, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof halfHello));
        }
    }
    const int garbage = connectRaw(bridge.tlsPort);
    ASSERT_NE(garbage, -1);
    const std::vector<uint8_t> noise(64, 0x42);
    ASSERT_EQ(send(garbage, noise.data(), noise.size(), MSG_NOSIGNAL), static_cast<ssize_t>(noise.size()));
    // Refused at once, with OpenSSL's reason, not left to the time-out.
    ASSERT_TRUE(bridge.process.waitFor([&] { return CountOf(bridge.process.out(), "refused: error:") == 1; }, 5s))
        << bridge.process.out();

    ModbusClient plain = connectClient(bridge.port);
    ASSERT_TRUE(plain);
    for (int request = 0; request < 10; request++) {
        uint8_t coil = 2;
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(modbus_read_bits(plain.get(), 0, 1, &coil), 1) << "request " << request;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "request " << request;
        EXPECT_EQ(coil, 0);
    }
    plain.reset();

    // The first stalled connection ends no sooner than the time-out after
    // its connect began.
    uint8_t byte;
    const timeval wait{30, 0};
    setsockopt(stalled[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    EXPECT_LE(recv(stalled[0], &byte, 1, 0), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - beforeConnect, 10s);

    // Every stalled one, the garbage and the plain master closed.
    EXPECT_TRUE(bridge.process.waitForOutput("Connection closed on socket", closedBefore + kStalled + 2))
        << bridge.process.out();
    EXPECT_EQ(CountOf(bridge.process.out(), "refused: not done within 10 s\n"), kStalled);
    EXPECT_EQ(openDescriptors(bridge.process.pid()), baseline);
    for (int fd : stalled)
        close(fd);
    close(garbage);
}

// More requests in one TLS record than a frame buffer holds: OpenSSL has
// read the whole record from the socket, so the rest waits inside it where
// select cannot see it, and must be served all the same.
TEST(TlsFrames, RequestsBufferedInsideTheSessionAreAnswered)
{
    ASSERT_TRUE(testCertificates().made) << testCertificates().error;
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start(kPinmap, tlsSetup()));
    TlsMaster master;
    std::string why;
    ASSERT_TRUE(master.connect(bridge.tlsPort, "operator", why)) << why;
    constexpr int kRequests = 60;  // 720 bytes
    std::vector<uint8_t> burst;
    for (int request = 0; request < kRequests; request++) {
        std::vector<uint8_t> adu = kReadCoil;
        adu[1] = static_cast<uint8_t>(request);
        burst.insert(burst.end(), adu.begin(), adu.end());
    }
    ASSERT_TRUE(master.send(burst));
    for (int request = 0; request < kRequests; request++) {
        const std::vector<uint8_t> answer = master.answer();
        ASSERT_EQ(answer.size(), 10u) << "request " << request;
        EXPECT_EQ(answer[1], request);
    }
}

// A master that comes back offers its session: the bridge resumes it
// (without a session context of its own OpenSSL refused such a handshake
// outright) and the resumed connection keeps the certificate's role.
TEST(TlsSessions, AMasterThatComesBackResumesItsSessionAndKeepsItsRole)
{
    ASSERT_TRUE(testCertificates().made) << testCertificates().error;
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start(kPinmap, tlsSetup({"--tls-roles", bridge.dir.write("roles", kRoles)})));
    std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session(nullptr, SSL_SESSION_free);
    {
        TlsMaster first;
        std::string why;
        ASSERT_TRUE(first.connect(bridge.tlsPort, "observer", why)) << why;
        ASSERT_EQ(first.ask(kReadCoil).size(), 10u);
        session.reset(first.session());
        ASSERT_NE(session, nullptr);
    }
    TlsMaster again;
    std::string why;
    ASSERT_TRUE(again.connect(bridge.tlsPort, "observer", why, session.get())) << why;
    EXPECT_EQ(again.ask(kReadCoil).size(), 10u) << bridge.process.out();
    EXPECT_TRUE(again.resumed());
    const std::vector<uint8_t> refused = {kWriteCoilOn[0], kWriteCoilOn[1], 0, 0, 0, 3, 1, 0x85, 0x01};
    EXPECT_EQ(again.ask(kWriteCoilOn), refused) << "the resumed session lost its role";
    EXPECT_TRUE(bridge.process.waitForOutput("role Observer")) << bridge.process.out();
    EXPECT_EQ(CountOf(bridge.process.out(), "refused"), 0) << bridge.process.out();
}

// OpenSSL's own client, another TLS implementation's handshake than the
// tests' master: served with a certificate of the CA, refused with an
// expired one. s_client -quiet waits for the server to close after its
// input has ended: the idle time-out closes it.
TEST(TlsHandshake, OpensslsClientIsServedOrRefusedByItsCertificate)
{
    const TestCertificates& made = testCertificates();
    ASSERT_TRUE(made.made) << made.error;
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start(kPinmap, tlsSetup({"--idle-timeout", "1"})));
    const struct {
        const char* cert;
        const char* answer;  // od's hex of what came back
        const char* line;    // the bridge's
    } cases[] = {
        {"operator", " 00 02 00 00 00 06 01 05 00 00 ff 00\n", "role Operator"},
        {"expired", "", "refused: certificate has expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert);
        const std::string command = "printf '\\000\\002\\000\\000\\000\\006\\001\\005\\000\\000\\377\\000' | "
                                    "timeout 60 openssl s_client -connect 127.0.0.1:" + std::to_string(bridge.tlsPort)
                                    + " -cert " + made.pem(c.cert) + " -key " + made.key(c.cert) + " -CAfile "
                                    + made.pem("ca") + " -quiet 2>/dev/null | od -An -tx1";
        ChildProcess client;
        ASSERT_TRUE(client.start("/bin/sh", {"-c", command}));
        EXPECT_EQ(client.exitCode(), 0);
        EXPECT_EQ(client.out(), c.answer);
        EXPECT_TRUE(bridge.process.waitForOutput(c.line)) << bridge.process.out();
    }
}

TEST(TlsLimits, MaxClientsCountsTlsAndPlainClientsAlike)
{
    ASSERT_TRUE(testCertificates().made) << testCertificates().error;
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start(kPinmap, tlsSetup({"--max-clients", "2"})));
    ModbusClient plain = connectClient(bridge.port);
    ASSERT_TRUE(plain);
    TlsMaster first;
    std::string why;
    ASSERT_TRUE(first.connect(bridge.tlsPort, "operator", why)) << why;
    ASSERT_EQ(first.ask(kReadCoil).size(), 10u);

    TlsMaster beyond;
    // Refused at its accept, before any handshake.
    const bool connected = beyond.connect(bridge.tlsPort, "operator", why);
    EXPECT_FALSE(connected && !beyond.ask(kReadCoil).empty());
    EXPECT_TRUE(bridge.process.waitFor(
        [&] { return CountOf(bridge.process.err(), "refused: 2 clients connected already\n") == 1; }))
        << bridge.process.err();
    uint8_t coil = 2;
    EXPECT_EQ(modbus_read_bits(plain.get(), 0, 1, &coil), 1);
    EXPECT_EQ(first.ask(kReadCoil).size(), 10u);
}

TEST(TlsOnly, HasNoPlainListener)
{
    ASSERT_TRUE(testCertificates().made) << testCertificates().error;
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start(kPinmap, tlsSetup({"--tls-only"})));
    TlsMaster master;
    std::string why;
    ASSERT_TRUE(master.connect(bridge.tlsPort, "operator", why)) << why;
    EXPECT_EQ(master.ask(kReadCoil).size(), 10u);
    errno = 0;
    EXPECT_EQ(connectRaw(bridge.port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

struct StartCase {
    std::string name;
    std::string cert;  // names of testCertificates()
    std::string key;
    std::string roles;  // the roles file's text; empty: none
    int status;
    std::string message;  // after "pinbridge: ", DIR standing for the certificates' directory
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class TlsStart : public testing::TestWithParam<StartCase> {};

// One line naming the file, and nothing served.
TEST_P(TlsStart, RefusesFilesItCannotUse)
{
    const StartCase& c = GetParam();
    const TestCertificates& made = testCertificates();
    ASSERT_TRUE(made.made) << made.error;
    TempDir dir;
    std::vector<std::string> args = {"-c",         dir.write("pinmap.conf", kPinmap),
                                     "-g",         "sim:" + dir.file("gpio.sim"),
                                     "-p",         std::to_string(freePort()),
                                     "--tls-port", std::to_string(freePort()),
                                     "--tls-cert", made.pem(c.cert),
                                     "--tls-key",  c.key == "missing" ? dir.file("missing.key") : made.key(c.key),
                                     "--tls-ca",   made.pem("ca")};
    if (!c.roles.empty()) {
        args.push_back("--tls-roles");
        args.push_back(dir.write("roles", c.roles));
    }
    ChildProcess process;
    ASSERT_TRUE(process.start(PINBRIDGE_PATH, args));
    EXPECT_EQ(process.exitCode(), c.status);
    std::string expected = "pinbridge: " + c.message;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"DIR", made.dir}, {"TMP", dir.path()}}) {
        for (size_t at; (at = expected.find(from)) != std::string::npos;)
            expected.replace(at, from.size(), to);
    }
    const std::string err = process.err();
    EXPECT_EQ(CountOf(err, "\n"), 1) << err;
    EXPECT_EQ(err.rfind(expected, 0), 0u) << err;
    EXPECT_EQ(CountOf(process.out(), "Valdor pinbridge slave"), 0) << process.out();
}

INSTANTIATE_TEST_SUITE_P(
    Tls, TlsStart,
    testing::Values(
        StartCase{"MissingKey", "server", "missing", "", 1, "TMP/missing.key: cannot load the key of DIR/server.pem: "},
        StartCase{"KeyOfAnotherCertificate", "server", "operator", "", 1,
                  "DIR/operator.key: cannot load the key of DIR/server.pem: error:05800074:x509 certificate "
                  "routines::key values mismatch\n"},
        StartCase{"BadFunctionCode", "server", "server", "Operator: 01 05\nObserver: 01 G4\n", 64,
                  "TMP/roles:2: bad function code 'G4' (two hex digits, as 03 or 0F)\n"},
        StartCase{"RoleTwice", "server", "server", "Operator: 01\n# again\nOperator: 05\n", 64,
                  "TMP/roles:3: role 'Operator' named twice\n"}),
    [](const testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// The state register of the fail-safe (1 while tripped), read with function
// 04; -1 when the read was not answered as one.
int failsafeState(TlsMaster& master)
{
    const std::vector<uint8_t> read = {0x00, 0x03, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04, 0x07, 0xd0, 0x00, 0x01};
    const std::vector<uint8_t> answer = master.ask(read);
    if (answer.size() != 11 || answer[7] != 0x04)
        return -1;
    return (answer[9] << 8) | answer[10];
}

struct RefusedWriteCase {
    std::string name;
    std::vector<uint8_t> request;
};

void PrintTo(const RefusedWriteCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedWrites : public testing::TestWithParam<RefusedWriteCase> {};

// A write its role does not allow is answered by the bridge itself and
// never reaches the reply: it must not feed the watchdog either, or a
// master that may not drive the outputs would hold them at their last
// levels for ever. Fed by writes only, so that reading the state register
// does not feed it.
TEST_P(RefusedWrites, DoNotFeedTheFailsafe)
{
    const RefusedWriteCase& c = GetParam();
    ASSERT_TRUE(testCertificates().made) << testCertificates().error;
    constexpr auto kTimeout = std::chrono::seconds(2);
    BridgeProcess bridge;
    // Before the bridge starts: its watchdog is armed later than this, and
    // cannot trip sooner than the time-out after it.
    const auto bound = std::chrono::steady_clock::now();
    ASSERT_TRUE(bridge.start(kPinmap, tlsSetup({"-q", "--failsafe", "2", "--failsafe-feed", "writes", "--tls-roles",
                                                bridge.dir.write("roles", kRoles)})));
    TlsMaster observer;
    std::string why;
    ASSERT_TRUE(observer.connect(bridge.tlsPort, "observer", why)) << why;
    const uint8_t function = c.request[7];
    const std::vector<uint8_t> refused = {c.request[0], c.request[1], 0, 0, 0, 3, 1,
                                          static_cast<uint8_t>(function | 0x80), 0x01};
    int state = -1;
    int writes = 0;
    std::chrono::steady_clock::time_point seenAt;
    // Generous: the trip is due 2 s after the start, whatever the load.
    const auto deadline = bound + kTimeout + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(observer.ask(c.request), refused) << "write " << writes;
        writes++;
        state = failsafeState(observer);
        seenAt = std::chrono::steady_clock::now();
        ASSERT_NE(state, -1);
        if (state == 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(state, 1) << writes << " writes refused\n" << bridge.process.out();
    EXPECT_GE(seenAt - bound, kTimeout);
    EXPECT_TRUE(bridge.process.waitForOutput("Fail-safe: no write for 2 s")) << bridge.process.out();
    EXPECT_EQ(CountOf(bridge.process.out(), "Fail-safe: fed again"), 0) << bridge.process.out();
    EXPECT_EQ(bridge.level(12), '0');
}

INSTANTIATE_TEST_SUITE_P(
    Tls, RefusedWrites,
    testing::Values(RefusedWriteCase{"OneCoil", kWriteCoilOn},
                    RefusedWriteCase{"Coils", {0x00, 0x04, 0x00, 0x00, 0x00, 0x08, 0x01, 0x0f, 0x00, 0x00, 0x00,
                                               0x01, 0x01, 0x01}}),
    [](const testing::TestParamInfo<RefusedWriteCase>& info) { return info.param.name; });

struct AllowCase {
    std::string name;
    std::string patterns;
    bool served;
};

void PrintTo(const AllowCase& c, std::ostream* os)
{
    *os << c.name;
}

class TlsAllow : public testing::TestWithParam<AllowCase> {};

// The allow-list holds for the TLS port as for the plain one, and is
// applied at the accept: a stranger costs the bridge no handshake.
TEST_P(TlsAllow, DecidesBeforeAnyHandshake)
{
    const AllowCase& c = GetParam();
    ASSERT_TRUE(testCertificates().made) << testCertificates().error;
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start(kPinmap, tlsSetup({"--allow", c.patterns})));
    if (c.served) {
        TlsMaster master;
        std::string why;
        ASSERT_TRUE(master.connect(bridge.tlsPort, "operator", why)) << why;
        EXPECT_EQ(master.ask(kReadCoil).size(), 10u);
        EXPECT_EQ(CountOf(bridge.process.out(), "refused"), 0) << bridge.process.out();
        return;
    }
    // Not a byte of a ClientHello sent: closed all the same.
    const int fd = connectRaw(bridge.tlsPort);
    ASSERT_NE(fd, -1) << std::strerror(errno);
    const timeval wait{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    uint8_t byte;
    errno = 0;
    const ssize_t got = recv(fd, &byte, 1, 0);
    EXPECT_TRUE(got == 0 || (got == -1 && errno == ECONNRESET)) << got << " " << std::strerror(errno);
    close(fd);
    TlsMaster master;
    std::string why;
    const bool connected = master.connect(bridge.tlsPort, "operator", why);
    EXPECT_FALSE(connected && !master.ask(kReadCoil).empty());
    EXPECT_TRUE(bridge.process.waitForOutput("refused: address not allowed\n", 2)) << bridge.process.out();
    EXPECT_EQ(CountOf(bridge.process.out(), "TLS "), 0) << bridge.process.out();
    EXPECT_EQ(CountOf(bridge.process.out(), "New connection"), 0) << bridge.process.out();
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsAllow,
                         testing::Values(AllowCase{"Excluded", "10.0.0.1,127.0.0.2:4", false},
                                         AllowCase{"Included", "10.0.0.1,127.0.0.1", true}),
                         [](const testing::TestParamInfo<AllowCase>& info) { return info.param.name; });

struct IdleCase {
    std::string name;
    int requests;  // answered before the master goes silent
};

void PrintTo(const IdleCase& c, std::ostream* os)
{
    *os << c.name;
}

class TlsIdle : public testing::TestWithParam<IdleCase> {};

// A master through its handshake that then says nothing is dropped as a
// plain one is, no sooner than the idle time after its last request (or
// its connect, before the first).
TEST_P(TlsIdle, DropsASilentMasterAfterItsHandshake)
{
    const IdleCase& c = GetParam();
    ASSERT_TRUE(testCertificates().made) << testCertificates().error;
    constexpr auto kIdle = std::chrono::seconds(2);
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start(kPinmap, tlsSetup({"--idle-timeout", "2"})));
    auto bound = std::chrono::steady_clock::now();
    TlsMaster master;
    std::string why;
    ASSERT_TRUE(master.connect(bridge.tlsPort, "operator", why)) << why;
    for (int request = 0; request < c.requests; request++) {
        bound = std::chrono::steady_clock::now();
        ASSERT_EQ(master.ask(kReadCoil).size(), 10u) << "request " << request;
    }
    EXPECT_TRUE(master.answer().empty());
    // The bridge's close: after its close_notify, the end of the stream
    // rather than the 10 s the read is given.
    pollfd entry = {master.socket(), POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 30000), 1);
    uint8_t byte;
    const ssize_t got = recv(master.socket(), &byte, 1, MSG_DONTWAIT);
    EXPECT_TRUE(got == 0 || (got == -1 && errno == ECONNRESET)) << got << " " << std::strerror(errno);
    EXPECT_GE(std::chrono::steady_clock::now() - bound, kIdle);
    EXPECT_TRUE(bridge.process.waitForOutput("Connection closed on socket ")) << bridge.process.out();
    EXPECT_EQ(CountOf(bridge.process.out(), ", role Operator\n"), 1) << bridge.process.out();
    EXPECT_EQ(CountOf(bridge.process.out(), "refused"), 0) << bridge.process.out();
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsIdle,
                         testing::Values(IdleCase{"WithoutARequest", 0}, IdleCase{"AfterARequest", 1},
                                         IdleCase{"AfterRequests", 3}),
                         [](const testing::TestParamInfo<IdleCase>& info) { return info.param.name; });

// A master that sends and never reads fills its socket with answers; the
// write of the next one fails rather than waits, the master is closed and
// another is served all along.
TEST(TlsFrames, MasterThatTakesNoAnswersIsClosedAndTheOthersServed)
{
    ASSERT_TRUE(testCertificates().made) << testCertificates().error;
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start(kPinmap, tlsSetup({"-q"})));
    TlsMaster other;
    std::string why;
    ASSERT_TRUE(other.connect(bridge.tlsPort, "observer", why)) << why;
    TlsMaster flooder;
    ASSERT_TRUE(flooder.connect(bridge.tlsPort, "operator", why)) << why;
    const int small = 4096;
    setsockopt(flooder.socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // A send the bridge no longer reads ends too: it has gone wrong then.
    const timeval wait{10, 0};
    setsockopt(flooder.socket(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    std::vector<uint8_t> burst;
    for (int request = 0; request < 60; request++)
        burst.insert(burst.end(), kReadCoil.begin(), kReadCoil.end());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int bursts = 0;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        closed = !flooder.send(burst);
        bursts++;
        if (bursts % 100 == 0) {
            ASSERT_EQ(other.ask(kReadCoil).size(), 10u) << "after " << bursts << " bursts";
        }
    }
    EXPECT_TRUE(closed) << bursts << " bursts sent";
    EXPECT_TRUE(bridge.process.waitForOutput("Connection closed on socket ")) << bridge.process.out();
    EXPECT_EQ(other.ask(kReadCoil).size(), 10u);
    EXPECT_TRUE(bridge.process.running());
    EXPECT_EQ(bridge.process.err(), "");
}

}  // namespace
