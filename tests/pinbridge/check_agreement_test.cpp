// pinbridge --check against the bridge itself: with the options the bridge
// refuses to start with, the check warns and gives the bridge's reason;
// with options it starts with, the check has nothing to say about them,
// also while a bridge serves on the same port. And the check never waits
// on a map that is no file.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bridge_support.h"

namespace {

// DIR/ stands for the test's directory.
std::string inDir(std::string text, const TempDir& dir)
{
    for (std::size_t at; (at = text.find("DIR/")) != std::string::npos;)
        text.replace(at, 4, dir.path() + "/");
    return text;
}

std::vector<std::string> inDir(const std::vector<std::string>& texts, const TempDir& dir)
{
    std::vector<std::string> expanded;
    for (const std::string& text : texts)
        expanded.push_back(inDir(text, dir));
    return expanded;
}

int lineCount(const std::string& text)
{
    return CountOf(text, "\n");
}

bool wiringPiLoads()
{
    void* library = dlopen("libwiringPi.so", RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr)
        dlclose(library);
    return library != nullptr;
}

struct Refusal {
    std::string name;
    std::vector<std::string> args;  // beyond -c and -p
    std::vector<std::string> env;
    int occupyFdsUpTo;
    int status;          // the bridge's
    std::string reason;  // in what both say
    int checkStatus;     // kExitCheckWarned (1), or 64 for bad usage, which both refuse alike
};

const std::string kStandIn = "LD_LIBRARY_PATH=" WIRINGPI_STANDIN_DIR;
// A library path where no wiringPi is, so that the machine's own search
// is all there is.
const std::string kNoStandIn = "LD_LIBRARY_PATH=DIR/";

// The one line the bridge says on standard error, without "pinbridge: ".
std::string refusalOf(const std::string& err)
{
    const std::string prefix = "pinbridge: ";
    std::string line = err.rfind(prefix, 0) == 0 ? err.substr(prefix.size()) : err;
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

// Every start-up refusal of the bridge that this machine can be made to
// give: a sim file it cannot take, a wiringPi that is not there or cannot
// be set up, a chip not found or no chip, a listen address that is not
// this machine's, no descriptor left below the socket set's limit; and bad
// usage, which both refuse alike. The chips' own refusals (a pin without a
// line, a line another consumer holds) need chips: the GPIO guest's suite
// has them.
TEST(CheckAgreement, EveryStartUpRefusalOfTheBridgeIsAWarningOfTheCheckWithItsReason)
{
    const std::string sim = "sim:DIR/gpio.sim";
    struct stat passwd;
    ASSERT_EQ(stat("/etc/passwd", &passwd), 0);
    // Root opens it for writing and finds its size wrong; anyone else may
    // not open it.
    const std::string passwdReason = geteuid() == 0 ? "the sim file /etc/passwd has "
                                                          + std::to_string(static_cast<long long>(passwd.st_size))
                                                          + " bytes, expected 130"
                                                    : "cannot open the sim file /etc/passwd: Permission denied";
    std::vector<Refusal> refusals = {
        {"sim file of 100 bytes", {"-g", "sim:DIR/short.sim"}, {}, 0, 1,
         "the sim file DIR/short.sim has 100 bytes, expected 130", 1},
        {"sim file that is the password file", {"-g", "sim:/etc/passwd"}, {}, 0, 1, passwdReason, 1},
        {"sim file that is a device", {"-g", "sim:/dev/null"}, {}, 0, 1, "the sim file /dev/null is not a regular file",
         1},
        {"sim file that is a directory", {"-g", "sim:DIR/pins"}, {}, 0, 1,
         "cannot open the sim file DIR/pins: Is a directory", 1},
        {"sim file in a missing directory", {"-g", "sim:DIR/none/gpio.sim"}, {}, 0, 1,
         "cannot open the sim file DIR/none/gpio.sim: No such file or directory", 1},
        {"wiringPi that cannot be set up", {"-g", "wiringpi"}, {kStandIn, "WIRINGPI_STANDIN_SETUP=-1"}, 0, 1,
         "wiringPiSetupPhys of libwiringPi.so failed with -1", 1},
        {"auto on a wiringPi that cannot be set up", {}, {kStandIn, "WIRINGPI_STANDIN_SETUP=-3"}, 0, 1,
         "wiringPiSetupPhys of libwiringPi.so failed with -3", 1},
        {"chip named that is not there", {"-g", "chardev:no-such-chip"}, {}, 0, 1,
         "no GPIO chip named or labelled 'no-such-chip'", 1},
        {"chip path that is no chip", {"-g", "chardev:/dev/null"}, {}, 0, 1, "/dev/null is not a GPIO chip", 1},
        {"chip path that is not there", {"-g", "chardev:DIR/gpiochip9"}, {}, 0, 1,
         "cannot open DIR/gpiochip9: No such file or directory", 1},
        {"IPv4 address of another machine", {"-g", sim, "-l", "192.0.2.1"}, {}, 0, 255,
         "Cannot assign requested address", 1},
        {"IPv6 address of another machine", {"-g", sim, "-l", "2001:db8::1"}, {}, 0, 255,
         "Cannot assign requested address", 1},
        // The bridge's socket comes one number above the check's, after the
        // descriptor of its stop signals.
        {"no descriptor below the socket set's limit", {"-g", sim}, {}, FD_SETSIZE - 1, 255,
         "does not fit the socket set", 1},
        {"listen address that is a name", {"-g", sim, "-l", "localhost"}, {}, 0, 64,
         "bad listen address 'localhost' (an IPv4 or IPv6 address)", 64},
    };
    if (!wiringPiLoads())
        refusals.push_back({"no wiringPi library", {"-g", "wiringpi"}, {kNoStandIn}, 0, 1,
                            "cannot load the wiringPi library libwiringPi.so (libwiringPi.so: cannot open shared "
                            "object file: No such file or directory); on a machine without a board use --gpio "
                            "sim:FILE",
                            1});
    if (!hasGpioChips()) {
        refusals.push_back({"chardev without the header's chip", {"-g", "chardev"}, {}, 0, 1,
                            "no GPIO chip of the 40-pin header: none is labelled pinctrl-bcm2835, pinctrl-bcm2711 "
                            "or pinctrl-rp1 (there is no GPIO chip)",
                            1});
        if (!wiringPiLoads())
            refusals.push_back({"auto with neither", {"-g", "auto"}, {kNoStandIn}, 0, 1,
                                "no GPIO to drive: cannot load the wiringPi library libwiringPi.so", 1});
    }

    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        TempDir dir;
        const std::string map = dir.write("pinmap.conf", "11,I,0\n12,O,0\n");
        dir.write("short.sim", std::string(100, '0'));
        ASSERT_EQ(mkdir(dir.file("pins").c_str(), 0700), 0);
        std::vector<std::string> args = {"-c", map, "-p", std::to_string(freePort())};
        const std::vector<std::string> extra = inDir(refusal.args, dir);
        args.insert(args.end(), extra.begin(), extra.end());
        SpawnOptions spawn;
        spawn.env = inDir(refusal.env, dir);
        spawn.occupyFdsUpTo = refusal.occupyFdsUpTo;
        const std::string reason = inDir(refusal.reason, dir);

        ChildProcess bridge;
        ASSERT_TRUE(bridge.start(PINBRIDGE_PATH, args, spawn)) << bridge.startError();
        EXPECT_EQ(bridge.exitCode(), refusal.status) << bridge.err();
        EXPECT_NE(bridge.err().find(reason), std::string::npos) << bridge.err();
        EXPECT_EQ(lineCount(bridge.err()), refusal.status == 64 ? 2 : 1) << bridge.err();

        args.push_back("--check");
        ChildProcess check;
        ASSERT_TRUE(check.start(PINBRIDGE_PATH, args, spawn)) << check.startError();
        EXPECT_EQ(check.exitCode(), refusal.checkStatus) << check.err();
        EXPECT_NE(check.err().find(reason), std::string::npos) << check.err();
        if (refusal.status == 1) {
            // The backend's refusal in the bridge's very words.
            EXPECT_NE(check.err().find("pinbridge: " + refusalOf(bridge.err())), std::string::npos)
                << check.err();
        }
        if (refusal.checkStatus == 1) {
            // The listing stays as it was, its count taking in the warning:
            // the map itself has nothing to warn about.
            EXPECT_EQ(check.out(), "line 1: pin 11, direction I: discrete input 0\n"
                                   "line 2: pin 12, direction O: coil 0\n"
                                   "2 records: 1 discrete input, 1 coil, 0 never refreshed; 1 warning\n");
            EXPECT_EQ(lineCount(check.err()), 1) << check.err();
        }
    }
}

// The port itself is not tried: a bridge that serves on it while its
// options are checked is no mistake in them.
TEST(CheckAgreement, OptionsTheBridgeStartsWithPassTheCheckWhileItServesOnThePort)
{
    for (const std::string address : {"127.0.0.1", "::", "::1"}) {
        SCOPED_TRACE(address);
        BridgeProcess bridge;
        BridgeSetup setup;
        setup.args = {"-l", address};
        ASSERT_TRUE(bridge.start("11,I,0\n12,O,0\n", setup)) << bridge.process.err();

        ChildProcess check;
        ASSERT_TRUE(check.start(PINBRIDGE_PATH, {"--check", "-c", bridge.dir.file("pinmap.conf"), "-p",
                                                 std::to_string(bridge.port), "-g", "sim:" + bridge.simFile(), "-l",
                                                 address, "-q"}));
        EXPECT_EQ(check.exitCode(), 0) << check.err();
        EXPECT_EQ(check.err(), "");
        EXPECT_TRUE(bridge.process.running());
    }
}

// wiringPi is loaded and set up as the bridge does it, and nothing more:
// no mode set, no pin read or driven. A sim file that is not there yet is
// no mistake (the bridge makes it) and is not made.
TEST(CheckAgreement, TheCheckOpensTheBackendWithoutTouchingAPin)
{
    TempDir dir;
    const std::string map = dir.write("pinmap.conf", "11,I,0\n12,O,0\n");
    const std::string log = dir.file("calls.log");
    for (const std::vector<std::string>& gpio : {std::vector<std::string>{"-g", "wiringpi"},
                                                 std::vector<std::string>{}}) {
        std::remove(log.c_str());
        std::vector<std::string> args = {"--check", "-c", map};
        args.insert(args.end(), gpio.begin(), gpio.end());
        SpawnOptions spawn;
        spawn.env = {kStandIn, "WIRINGPI_STANDIN_LOG=" + log};
        ChildProcess check;
        ASSERT_TRUE(check.start(PINBRIDGE_PATH, args, spawn));
        EXPECT_EQ(check.exitCode(), 0) << check.err();
        EXPECT_EQ(check.err(), "");
        EXPECT_EQ(ReadWholeFile(log), "wiringPiSetupPhys\n");
    }

    ChildProcess sim;
    ASSERT_TRUE(sim.start(PINBRIDGE_PATH, {"--check", "-c", map, "-g", "sim:" + dir.file("gpio.sim")}));
    EXPECT_EQ(sim.exitCode(), 0) << sim.err();
    EXPECT_EQ(sim.err(), "");
    EXPECT_NE(access(dir.file("gpio.sim").c_str(), F_OK), 0) << "the check made the sim file";
}

// A FIFO would hold the check until someone writes it, a device could give
// without end: neither is read, and the check says so.
TEST(CheckAgreement, TheCheckReadsNoMapThatIsNoFile)
{
    TempDir dir;
    const std::string fifo = dir.file("pinmap.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string sim = "sim:" + dir.file("gpio.sim");
    struct Unread {
        std::string map;
        std::string kind;
    };
    for (const Unread& unread : {Unread{fifo, "a FIFO"}, Unread{"/dev/zero", "a character device"}}) {
        ChildProcess check;
        ASSERT_TRUE(check.start(PINBRIDGE_PATH, {"--check", "-c", unread.map, "-g", sim}));
        EXPECT_EQ(check.exitCode(), 1) << unread.map;
        EXPECT_EQ(check.err(), unread.map + ": not a regular file (" + unread.kind
                                   + "); the check does not read it, the bridge serves what it gives at start-up\n");
        EXPECT_EQ(check.out(), "0 records: 0 discrete inputs, 0 coils, 0 never refreshed; 1 warning\n");
    }
}

}  // namespace
