// The command line, and the start-up refusals that end the bridge before it
// serves anything.
#include <gtest/gtest.h>

#include <unistd.h>

#include "bridge_support.h"

namespace {

struct UsageCase {
    std::vector<std::string> args;
    int status;
    std::string message;  // on standard error, before the hint
};

void PrintTo(const UsageCase& usage, std::ostream* os)
{
    for (const std::string& arg : usage.args)
        *os << "'" << arg << "' ";
}

const std::string kForms = "auto, wiringpi, chardev, chardev:CHIP or sim:FILE)";
const std::string kListen = "' (an IPv4 or IPv6 address)";
const std::string kAllow = "' (an IPv4 pattern such as 192.168.1.* or 10.0.0.1:50, or an IPv6 address)";

class CommandLine : public testing::TestWithParam<UsageCase> {};

// One line of reason and a pointer to the help, not the whole usage: the
// reason stays on a small terminal's screen.
TEST_P(CommandLine, BadUsageIsRefusedWithOneLineAndAHint)
{
    const UsageCase& usage = GetParam();
    ChildProcess process;
    ASSERT_TRUE(process.start(PINBRIDGE_PATH, usage.args));
    EXPECT_EQ(process.exitCode(), usage.status);
    EXPECT_EQ(process.out(), "");
    EXPECT_EQ(process.err(), "pinbridge: " + usage.message + "\nTry 'pinbridge --help'.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    testing::Values(UsageCase{{"-x"}, 64, "unknown option '-x'"},
                    UsageCase{{"-qx"}, 64, "unknown option '-x'"},
                    UsageCase{{"--verbose"}, 64, "unknown option '--verbose'"},
                    UsageCase{{"-p"}, 64, "option '-p' needs a value"},
                    UsageCase{{"--config"}, 64, "option '--config' needs a value"},
                    UsageCase{{"-p", "abc"}, 64, "bad port 'abc' (1 to 65535)"},
                    UsageCase{{"-p", "0"}, 64, "bad port '0' (1 to 65535)"},
                    UsageCase{{"--port", "65536"}, 64, "bad port '65536' (1 to 65535)"},
                    UsageCase{{"-p", "502x"}, 64, "bad port '502x' (1 to 65535)"},
                    UsageCase{{"-p", ""}, 64, "bad port '' (1 to 65535)"},
                    UsageCase{{"-g", "gpio"}, 64, "bad GPIO 'gpio' (" + kForms},
                    UsageCase{{"--gpio", "sim:"}, 64, "bad GPIO 'sim:' (" + kForms},
                    UsageCase{{"--gpio", "chardev:"}, 64, "bad GPIO 'chardev:' (" + kForms},
                    UsageCase{{"-g", "auto:gpiochip0"}, 64, "bad GPIO 'auto:gpiochip0' (" + kForms},
                    UsageCase{{"-g", "/dev/gpiochip0"}, 64, "bad GPIO '/dev/gpiochip0' (" + kForms},
                    UsageCase{{"-l", "localhost"}, 64, "bad listen address 'localhost" + kListen},
                    UsageCase{{"--listen", "127.0.0"}, 64, "bad listen address '127.0.0" + kListen},
                    UsageCase{{"-l", "[::1]"}, 64, "bad listen address '[::1]" + kListen},
                    UsageCase{{"-l", ""}, 64, "bad listen address '" + kListen},
                    UsageCase{{"--listen"}, 64, "option '--listen' needs a value"},
                    // A link-local address means one interface's; the kernel
                    // refuses it without the zone that names it.
                    UsageCase{{"-l", "fe80::1%nosuch"}, 64, "bad listen address 'fe80::1%nosuch' (no interface 'nosuch')"},
                    UsageCase{{"-l", "fe80::1%999999"}, 64, "bad listen address 'fe80::1%999999' (no interface '999999')"},
                    UsageCase{{"-l", "fe80::1%"}, 64, "bad listen address 'fe80::1%' (no zone after '%')"},
                    UsageCase{{"-l", "fe80::1"}, 64,
                              "bad listen address 'fe80::1' (a link-local address needs a zone, as in fe80::1%eth0)"},
                    UsageCase{{"-l", "fd00::1%lo"}, 64,
                              "bad listen address 'fd00::1%lo' (only a link-local IPv6 address takes a zone)"},
                    UsageCase{{"-l", "127.0.0.1%lo"}, 64,
                              "bad listen address '127.0.0.1%lo' (only a link-local IPv6 address takes a zone)"},
                    UsageCase{{"-l", "localhost%lo"}, 64, "bad listen address 'localhost%lo" + kListen},
                    UsageCase{{"-a", "10.0.0.x"}, 64, "bad allow pattern '10.0.0.x" + kAllow},
                    UsageCase{{"--allow", "10.0.0.1,,::1"}, 64, "bad allow pattern '" + kAllow},
                    UsageCase{{"--allow", "::1,10.0.0.0/8"}, 64, "bad allow pattern '10.0.0.0/8" + kAllow},
                    UsageCase{{"-a", "10.0.0.1", "-a", "fe80::1::2"}, 64, "bad allow pattern 'fe80::1::2" + kAllow},
                    UsageCase{{"-a"}, 64, "option '-a' needs a value"},
                    // Patterns the library would take, matching nothing or
                    // not what was meant.
                    UsageCase{{"-a", "192.168.1.300"}, 64, "bad allow pattern '192.168.1.300' (a part above 255)"},
                    UsageCase{{"--allow", "::1,10.0.0.1:256"}, 64,
                              "bad allow pattern '10.0.0.1:256' (a part above 255)"},
                    UsageCase{{"-a", "10.0.0.9:3"}, 64,
                              "bad allow pattern '10.0.0.9:3' (a range whose low end is above its high end)"},
                    UsageCase{{"--max-clients", "0"}, 64, "bad client count '0' (1 to 1024)"},
                    UsageCase{{"--max-clients", "1025"}, 64, "bad client count '1025' (1 to 1024)"},
                    UsageCase{{"--max-clients", "3x"}, 64, "bad client count '3x' (1 to 1024)"},
                    UsageCase{{"--max-clients"}, 64, "option '--max-clients' needs a value"},
                    UsageCase{{"--idle-timeout", "0"}, 64, "bad idle time-out '0' (1 to 86400 seconds)"},
                    UsageCase{{"--idle-timeout", "86401"}, 64, "bad idle time-out '86401' (1 to 86400 seconds)"},
                    UsageCase{{"--idle-timeout", "-5"}, 64, "bad idle time-out '-5' (1 to 86400 seconds)"},
                    UsageCase{{"--idle-timeout"}, 64, "option '--idle-timeout' needs a value"},
                    UsageCase{{"--keepalive", "-1"}, 64, "bad keep-alive time '-1' (0 to 32767 seconds)"},
                    UsageCase{{"--keepalive", "32768"}, 64, "bad keep-alive time '32768' (0 to 32767 seconds)"},
                    UsageCase{{"--keepalive", "60s"}, 64, "bad keep-alive time '60s' (0 to 32767 seconds)"},
                    UsageCase{{"--keepalive", ""}, 64, "bad keep-alive time '' (0 to 32767 seconds)"},
                    UsageCase{{"--keepalive"}, 64, "option '--keepalive' needs a value"},
                    UsageCase{{"--failsafe", "-1"}, 64, "bad fail-safe time-out '-1' (0 to 86400 seconds)"},
                    UsageCase{{"--failsafe", "86401"}, 64, "bad fail-safe time-out '86401' (0 to 86400 seconds)"},
                    UsageCase{{"--failsafe", "5s"}, 64, "bad fail-safe time-out '5s' (0 to 86400 seconds)"},
                    UsageCase{{"--failsafe", ""}, 64, "bad fail-safe time-out '' (0 to 86400 seconds)"},
                    UsageCase{{"--failsafe"}, 64, "option '--failsafe' needs a value"},
                    UsageCase{{"--failsafe-feed", "reads"}, 64, "bad fail-safe feed 'reads' (requests or writes)"},
                    UsageCase{{"--failsafe-feed", "Writes"}, 64, "bad fail-safe feed 'Writes' (requests or writes)"},
                    UsageCase{{"--failsafe-feed"}, 64, "option '--failsafe-feed' needs a value"},
                    UsageCase{{"--safe-high", "12,,13"}, 64,
                              "bad pin list '12,,13' for --safe-high (pins, comma-separated)"},
                    UsageCase{{"--safe-high", ""}, 64, "bad pin list '' for --safe-high (pins, comma-separated)"},
                    UsageCase{{"--count", "3,x"}, 64,
                              "bad pin list '3,x' for --count (pins, comma-separated, or all)"},
                    UsageCase{{"--count", "All"}, 64,
                              "bad pin list 'All' for --count (pins, comma-separated, or all)"},
                    UsageCase{{"--count", "-1"}, 64, "bad pin list '-1' for --count (pins, comma-separated, or all)"},
                    UsageCase{{"--count-edge", "up"}, 64, "bad edge 'up' (rising, falling or both)"},
                    UsageCase{{"--count-edge"}, 64, "option '--count-edge' needs a value"},
                    UsageCase{{"--debounce", "-1"}, 64, "bad debounce '-1' (0 to 60000 milliseconds)"},
                    UsageCase{{"--debounce", "60001"}, 64, "bad debounce '60001' (0 to 60000 milliseconds)"},
                    UsageCase{{"--debounce", "5ms"}, 64, "bad debounce '5ms' (0 to 60000 milliseconds)"},
                    UsageCase{{"--safe-hold", "-3"}, 64, "bad pin list '-3' for --safe-hold (pins, comma-separated)"},
                    UsageCase{{"--safe-hold", "12,"}, 64, "bad pin list '12,' for --safe-hold (pins, comma-separated)"},
                    UsageCase{{"--tls-cert", "s.pem"}, 64,
                              "--tls-cert, --tls-key and --tls-ca go together: --tls-key missing"},
                    UsageCase{{"--tls-key", "s.key", "--tls-ca", "ca.pem"}, 64,
                              "--tls-cert, --tls-key and --tls-ca go together: --tls-cert missing"},
                    UsageCase{{"--tls-cert", "s.pem", "--tls-key", "s.key"}, 64,
                              "--tls-cert, --tls-key and --tls-ca go together: --tls-ca missing"},
                    UsageCase{{"--tls-cert", ""}, 64, "option '--tls-cert' needs a file, not ''"},
                    UsageCase{{"--tls-only"}, 64, "--tls-only needs --tls-cert, --tls-key and --tls-ca"},
                    UsageCase{{"--tls-port", "8802"}, 64, "--tls-port needs --tls-cert, --tls-key and --tls-ca"},
                    UsageCase{{"--tls-roles", "roles"}, 64, "--tls-roles needs --tls-cert, --tls-key and --tls-ca"},
                    UsageCase{{"--tls-crl", "crl.pem"}, 64, "--tls-crl needs --tls-cert, --tls-key and --tls-ca"},
                    UsageCase{{"--tls-default-role", "Observer"}, 64,
                              "--tls-default-role needs --tls-cert, --tls-key and --tls-ca"},
                    UsageCase{{"--tls-port", "0"}, 64, "bad TLS port '0' (1 to 65535)"},
                    UsageCase{{"--tls-port", "65536"}, 64, "bad TLS port '65536' (1 to 65535)"},
                    UsageCase{{"--tls-port"}, 64, "option '--tls-port' needs a value"},
                    UsageCase{{"--tls-default-role", "Ob server"}, 64,
                              "bad role 'Ob server' (letters, digits, '-', '_' and '.')"},
                    UsageCase{{"--tls-cert", "s.pem", "--tls-key", "s.key", "--tls-ca", "ca.pem", "-p", "802"}, 64,
                              "--tls-port 802 is the plain port too (--tls-only for TLS alone)"},
                    UsageCase{{"pinmap.conf"}, 64, "unexpected argument 'pinmap.conf'"},
                    // The check reads the service's options as serving would.
                    UsageCase{{"--check", "-a", "10.0.0.x"}, 64, "bad allow pattern '10.0.0.x" + kAllow}),
    [](const testing::TestParamInfo<UsageCase>& info) {
        std::string name = std::to_string(info.index);
        for (const std::string& arg : info.param.args)
            for (char c : "_" + arg)
                name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(CommandLine, HelpPrintsTheUsageAndEndsWithZero)
{
    for (const char* help : {"-h", "--help"}) {
        ChildProcess process;
        ASSERT_TRUE(process.start(PINBRIDGE_PATH, {help}));
        EXPECT_EQ(process.exitCode(), 0) << help;
        EXPECT_EQ(process.err(), "") << help;
        const std::string& out = process.out();
        EXPECT_EQ(out.rfind("Usage: pinbridge ", 0), 0u) << out;
        for (const char* option : {"--config PATH", "--port PORT", "--gpio SPEC", "--quiet", "--help",
                                   "--listen ADDR", "--allow PATTERNS", "--max-clients N", "--check",
                                   "--idle-timeout SECONDS", "--keepalive SECONDS", "/etc/valdor/pinmap.conf", "auto", "wiringpi", "chardev:CHIP", "sim:FILE"})
            EXPECT_NE(out.find(option), std::string::npos) << option;
    }
}

TEST(CommandLine, VersionPrintsTheProgramAndItsVersion)
{
    ChildProcess process;
    ASSERT_TRUE(process.start(PINBRIDGE_PATH, {"--version"}));
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_EQ(process.err(), "");
    EXPECT_EQ(process.out(), "pinbridge " PINBRIDGE_VERSION "\n");
}

TEST(CommandLine, SimFileOfAnotherSizeEndsWithStatusOne)
{
    TempDir dir;
    dir.write("gpio.sim", std::string(64, '0') + "\n");
    ChildProcess process;
    ASSERT_TRUE(process.start(PINBRIDGE_PATH, {"-c", dir.file("none.conf"), "-p", std::to_string(freePort()),
                                               "-g", "sim:" + dir.file("gpio.sim")}));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_EQ(process.out(), "");
    EXPECT_NE(process.err().find(dir.file("gpio.sim") + " has 65 bytes, expected 130"), std::string::npos)
        << process.err();
}

// The check serves nothing and makes nothing: the simulated header's file
// is looked for, not made. Its verdict is the status.
TEST(CommandLine, CheckListsTheMapAndEndsWithItsVerdict)
{
    TempDir dir;
    const std::string good = dir.write("good.conf", "11,I,0\n12,O,0\n");
    const std::string bad = dir.write("bad.conf", "11,I,0\n12,O,0\n13,I,0\n");
    const std::string sim = "sim:" + dir.file("gpio.sim");

    ChildProcess clean;
    ASSERT_TRUE(clean.start(PINBRIDGE_PATH, {"--check", "-c", good, "-g", sim}));
    EXPECT_EQ(clean.exitCode(), 0) << clean.err();
    EXPECT_EQ(clean.out(), "line 1: pin 11, direction I: discrete input 0\n"
                           "line 2: pin 12, direction O: coil 0\n"
                           "2 records: 1 discrete input, 1 coil, 0 never refreshed; 0 warnings\n");
    EXPECT_EQ(clean.err(), "");

    // With the service's options beside it, as /etc/default/pinbridge
    // gives them; the backend one this machine has, so that the map's
    // mistake is the only one.
    ChildProcess warned;
    ASSERT_TRUE(warned.start(PINBRIDGE_PATH,
                             {"-q", "-c", bad, "-g", sim, "--listen", "::", "--allow", "10.0.0.*", "--check"}));
    EXPECT_EQ(warned.exitCode(), 1);
    EXPECT_EQ(warned.err(), bad + ":3: discrete input 0 is mapped again (first to pin 11 on line 1)\n");
    EXPECT_NE(warned.out().find("; 1 warning\n"), std::string::npos) << warned.out();

    EXPECT_NE(access(dir.file("gpio.sim").c_str(), F_OK), 0) << "the check opened the simulated header";
}

// 0 is no keep-alive at all; 32767 the kernel's limit. (A zone that is
// taken is shown where an interface can have the address: the namespace
// tests.)
TEST(CommandLine, KeepAliveTimesAtTheEndsOfTheRangeAreTaken)
{
    TempDir dir;
    const std::string map = dir.write("pinmap.conf", "11,I,0\n");
    const std::vector<std::vector<std::string>> taken = {{"--keepalive", "0"}, {"--keepalive", "32767"}};
    for (const std::vector<std::string>& args : taken) {
        std::vector<std::string> check = {"--check", "-c", map, "-g", "sim:" + dir.file("gpio.sim")};
        check.insert(check.end(), args.begin(), args.end());
        ChildProcess process;
        ASSERT_TRUE(process.start(PINBRIDGE_PATH, check));
        EXPECT_EQ(process.exitCode(), 0) << args[1];
        EXPECT_EQ(process.err(), "") << args[1];
    }
}

struct ChipRefusal {
    std::string name;
    std::string gpio;     // --gpio; DIR/ is the test's directory
    std::string message;  // the whole of standard error, DIR/ as above
};

void PrintTo(const ChipRefusal& refusal, std::ostream* os)
{
    *os << refusal.gpio;
}

std::string inDir(std::string text, const TempDir& dir)
{
    for (std::size_t at; (at = text.find("DIR/")) != std::string::npos;)
        text.replace(at, 4, dir.path() + "/");
    return text;
}

// A chip that is not there, or no chip, ends the bridge before it reads
// the map or announces itself.
class ChipRefused : public testing::TestWithParam<ChipRefusal> {};

TEST_P(ChipRefused, EndsWithStatusOneBeforeTheBanner)
{
    TempDir dir;
    dir.write("pinmap.conf", "11,I,0\n12,O,0\n");
    ChildProcess process;
    ASSERT_TRUE(process.start(PINBRIDGE_PATH, {"-c", dir.file("pinmap.conf"), "-p", std::to_string(freePort()),
                                               "--gpio", inDir(GetParam().gpio, dir)}));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_EQ(process.out(), "");
    EXPECT_EQ(process.err(), inDir(GetParam().message, dir));
}

INSTANTIATE_TEST_SUITE_P(
    Gpio, ChipRefused,
    testing::Values(ChipRefusal{"NoSuchPath", "chardev:DIR/gpiochip9",
                                "pinbridge: cannot open DIR/gpiochip9: No such file or directory\n"},
                    ChipRefusal{"NotAChip", "chardev:/dev/null", "pinbridge: /dev/null is not a GPIO chip\n"},
                    ChipRefusal{"NotAChipFile", "chardev:DIR/pinmap.conf",
                                "pinbridge: DIR/pinmap.conf is not a GPIO chip\n"}),
    [](const testing::TestParamInfo<ChipRefusal>& info) { return info.param.name; });

// Without GPIO chips here, neither the header's chip nor one by name or
// label is found.
TEST(ChipMissing, NoChipOfTheHeaderOrOfTheNameEndsWithStatusOneBeforeTheBanner)
{
    if (hasGpioChips())
        GTEST_SKIP() << "this machine has GPIO chips";
    const std::pair<const char*, const char*> refusals[] = {
        {"chardev", "pinbridge: no GPIO chip of the 40-pin header: none is labelled pinctrl-bcm2835, "
                    "pinctrl-bcm2711 or pinctrl-rp1 (there is no GPIO chip); for another board name its "
                    "chip with --gpio chardev:CHIP\n"},
        {"chardev:gpiochip0", "pinbridge: no GPIO chip named or labelled 'gpiochip0' (there is no GPIO chip)\n"},
        {"chardev:pinctrl-bcm2711",
         "pinbridge: no GPIO chip named or labelled 'pinctrl-bcm2711' (there is no GPIO chip)\n"},
    };
    for (const auto& [gpio, message] : refusals) {
        TempDir dir;
        dir.write("pinmap.conf", "11,I,0\n");
        ChildProcess process;
        ASSERT_TRUE(process.start(PINBRIDGE_PATH,
                                  {"-c", dir.file("pinmap.conf"), "-p", std::to_string(freePort()), "-g", gpio}));
        EXPECT_EQ(process.exitCode(), 1) << gpio;
        EXPECT_EQ(process.out(), "") << gpio;
        EXPECT_EQ(process.err(), message) << gpio;
    }
}

}  // namespace
