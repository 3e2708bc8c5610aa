// The bridge against masters in a network namespace of their own, joined to
// the machine's by a veth pair with a link-local address at each end
// (fe80::1 the bridge's, fe80::2 the master's): a master whose link goes
// away without a word, one that stays connected and silent, and listening
// on a link-local address by its zone. Making namespaces needs root and
// iproute2's ip; without them the tests are skipped.
#include <gtest/gtest.h>

#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "bridge_support.h"

namespace {

// iproute2's program, or empty.
std::string toolPath(const char* name)
{
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// Runs ip with args; false with the command and what it said in why.
bool ip(const std::vector<std::string>& args, std::string& why)
{
    ChildProcess process;
    if (!process.start(toolPath("ip"), args)) {
        why = process.startError();
        return false;
    }
    if (process.exitCode() == 0)
        return true;
    why = "ip";
    for (const std::string& arg : args)
        why += " " + arg;
    why += ": " + process.err();
    return false;
}

const std::string kPrefix = "pinbridge-test-";

// What a test process killed on its way (by CTest's time-out, say) left
// behind: a namespace named after a process that is gone, the processes
// still in it, and the machine's end of its link.
void removeLeftOvers()
{
    ChildProcess list;
    if (!list.start(toolPath("ip"), {"netns", "list"}) || list.exitCode() != 0)
        return;
    std::istringstream lines(list.out());
    std::string name;
    std::string rest;
    while (lines >> name && std::getline(lines, rest)) {
        if (name.rfind(kPrefix, 0) != 0)
            continue;
        const long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
        if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        ChildProcess pids;
        if (pids.start(toolPath("ip"), {"netns", "pids", name}) && pids.exitCode() == 0) {
            std::istringstream inside(pids.out());
            for (long left; inside >> left;)
                kill(static_cast<pid_t>(left), SIGKILL);
        }
        std::string ignored;
        ip({"link", "del", "pbr" + std::to_string(pid)}, ignored);
        ip({"netns", "del", name}, ignored);
    }
}

BridgeSetup withArgs(const std::vector<std::string>& args)
{
    BridgeSetup setup;
    setup.args = args;
    return setup;
}

// Reads coil 0 on fd; the answer's length, 0 when the bridge closed the
// connection, -1 on an error or after 30 s without an answer.
ssize_t askCoil(int fd)
{
    const uint8_t request[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01};
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
        return -1;
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 30000) != 1)
        return -1;
    uint8_t answer[260];
    return recv(fd, answer, sizeof answer, 0);
}

class Namespace : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "making a network namespace needs root";
        if (toolPath("ip").empty())
            GTEST_SKIP() << "no ip (iproute2) to make a network namespace with";
        if (access("/proc/sys/net/ipv6", F_OK) != 0)
            GTEST_SKIP() << "no IPv6 here for the link-local addresses";
        removeLeftOvers();
        // One namespace at a time per process: the pid keeps the names of
        // tests running side by side, also from other build trees, apart.
        const std::string pid = std::to_string(getpid());
        name = kPrefix + pid;
        rootLink = "pbr" + pid;
        nsLink = "pbn" + pid;
        std::string why;
        // A container may keep even root from making namespaces or veth
        // links: that is the machine's limit, said as a skip, not a fault.
        if (!ip({"netns", "add", name}, why))
            GTEST_SKIP() << "cannot make a network namespace here: " << why;
        if (!ip({"link", "add", rootLink, "type", "veth", "peer", "name", nsLink, "netns", name}, why)) {
            std::string ignored;
            ip({"netns", "del", name}, ignored);
            GTEST_SKIP() << "cannot make a veth link here: " << why;
        }
        made = true;
        // Where the machine's own default leaves IPv6 off on new interfaces.
        const std::string ipv6Off = "/proc/sys/net/ipv6/conf/" + rootLink + "/disable_ipv6";
        if (ReadWholeFile(ipv6Off) != "0\n")
            WriteWholeFile(ipv6Off, "0\n");
        // Without duplicate address detection the addresses are usable at
        // once rather than tentative for a second or two.
        ASSERT_TRUE(ip({"addr", "add", "fe80::1/64", "dev", rootLink, "nodad"}, why)) << why;
        ASSERT_TRUE(ip({"-n", name, "addr", "add", "fe80::2/64", "dev", nsLink, "nodad"}, why)) << why;
        ASSERT_TRUE(ip({"link", "set", rootLink, "up"}, why)) << why;
        ASSERT_TRUE(ip({"-n", name, "link", "set", nsLink, "up"}, why)) << why;
    }

    // After the test's own children have gone, so that nothing holds the
    // namespace. Removing the machine's end of the link removes both.
    void TearDown() override
    {
        if (!made)
            return;
        std::string why;
        EXPECT_TRUE(ip({"link", "del", rootLink}, why)) << why;
        EXPECT_TRUE(ip({"netns", "del", name}, why)) << why;
    }

    // The master in the namespace, connected to the bridge's end of the
    // link; false when it did not get so far. Given askAfter, it reads a
    // coil after that many seconds of silence.
    bool startMaster(ChildProcess& master, int port, const std::string& askAfter = "")
    {
        std::vector<std::string> args = {"netns", "exec", name, NETNS_CLIENT_PATH, "fe80::1%" + nsLink,
                                         std::to_string(port)};
        if (!askAfter.empty())
            args.push_back(askAfter);
        return master.start(toolPath("ip"), args) && master.waitForOutput("connected\n");
    }

    bool made = false;
    std::string name;
    std::string rootLink;
    std::string nsLink;
};

// A master that loses its power or its link sends nothing more, and the
// bridge never sends anything unasked: only the keep-alive finds it gone.
// By the rule of --keepalive 1 that takes about 7 s.
TEST_F(Namespace, AMasterWhoseLinkWentIsDroppedAndTheNextOneServed)
{
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start("", withArgs({"-l", "::", "--max-clients", "1", "--keepalive", "1"})));
    ChildProcess master;
    ASSERT_TRUE(startMaster(master, bridge.port)) << master.err();
    ASSERT_TRUE(bridge.process.waitForOutput("New connection from [fe80::2]:")) << bridge.process.out();

    // Nothing can come back now, not even from the kernel of the master's
    // side: no FIN, no RST, no answer to a probe. The bridge's end of the
    // link has lost its carrier.
    master.signal(SIGSTOP);
    std::string why;
    ASSERT_TRUE(ip({"-n", name, "link", "set", nsLink, "down"}, why)) << why;
    EXPECT_EQ(ReadWholeFile("/sys/class/net/" + rootLink + "/carrier"), "0\n");

    ASSERT_TRUE(bridge.process.waitForOutput("Connection closed on socket ", 1, std::chrono::seconds(30)))
        << "the vanished master still holds the only slot\n"
        << bridge.process.out();
    const int next = connectRaw(bridge.port);
    ASSERT_NE(next, -1) << std::strerror(errno);
    EXPECT_EQ(askCoil(next), 10);
    close(next);
    EXPECT_TRUE(bridge.process.waitForOutput("New connection from 127.0.0.1:")) << bridge.process.out();
    EXPECT_EQ(CountOf(bridge.process.err(), "refused"), 0) << bridge.process.err();
}

// The other side of the one above: a master whose kernel answers the probes
// is kept however long it is silent, here past the time in which one that
// answered none would have been dropped.
TEST_F(Namespace, AMasterThatAnswersTheProbesIsKeptThoughSilent)
{
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start("", withArgs({"-l", "::", "--keepalive", "1"})));
    ChildProcess master;
    ASSERT_TRUE(startMaster(master, bridge.port, "10")) << master.err();

    // The bridge's end of the connection has its keep-alive timer running.
    const std::string ss = toolPath("ss");
    if (!ss.empty()) {
        ChildProcess sockets;
        ASSERT_TRUE(sockets.start(ss, {"-tnoH", "state", "established", "sport", "=", ":" + std::to_string(bridge.port)}));
        EXPECT_EQ(sockets.exitCode(), 0) << sockets.err();
        EXPECT_NE(sockets.out().find("timer:(keepalive,"), std::string::npos) << sockets.out();
    }

    EXPECT_TRUE(master.waitForOutput("answer 10\n", 1, std::chrono::seconds(60))) << master.out() << master.err();
    EXPECT_EQ(CountOf(bridge.process.out(), "Connection closed"), 0) << bridge.process.out();
}

// A link-local address is one interface's: the zone, by name or by number,
// says which, and the bridge binds there.
TEST_F(Namespace, ListensOnALinkLocalAddressOfTheZoneGiven)
{
    const unsigned index = if_nametoindex(rootLink.c_str());
    ASSERT_NE(index, 0u) << rootLink;
    for (const std::string& zone : {rootLink, std::to_string(index)}) {
        BridgeProcess bridge;
        ASSERT_TRUE(bridge.start("", withArgs({"-l", "fe80::1%" + zone}))) << zone;
        ChildProcess master;
        ASSERT_TRUE(startMaster(master, bridge.port, "0")) << zone << ": " << master.err();
        EXPECT_TRUE(master.waitForOutput("answer 10\n")) << zone << ": " << master.out() << master.err();
        EXPECT_TRUE(bridge.process.waitForOutput("New connection from [fe80::2]:")) << bridge.process.out();
    }

    // The same address in another zone is none of the machine's.
    TempDir dir;
    ChildProcess elsewhere;
    ASSERT_TRUE(elsewhere.start(PINBRIDGE_PATH, {"-c", dir.write("pinmap.conf", ""), "-p", std::to_string(freePort()),
                                                 "-g", "sim:" + dir.file("gpio.sim"), "-l", "fe80::1%lo"}));
    EXPECT_EQ(elsewhere.exitCode(), 255);
    EXPECT_NE(elsewhere.err().find("Cannot assign requested address"), std::string::npos) << elsewhere.err();
}

}  // namespace
