// End to end with Debian's command-line Modbus master, mbpoll.
#include <gtest/gtest.h>

#include <signal.h>

#include "bridge_support.h"

namespace {

// One poll with reference 0 as the first address, as a user types it.
int mbpoll(int port, const std::vector<std::string>& request, std::string& out)
{
    std::vector<std::string> args = {"-m", "tcp", "-p", std::to_string(port), "-0", "-1", "-o", "10"};
    args.insert(args.end(), request.begin(), request.end());
    ChildProcess process;
    if (!process.start(MBPOLL_PATH, args))
        return -1;
    const int status = process.exitCode();
    out = process.out() + process.err();
    return status;
}

TEST(Mbpoll, WritesACoilAndReadsADiscreteInput)
{
    BridgeProcess bridge;
    BridgeSetup quiet;
    quiet.args = {"--quiet"};
    ASSERT_TRUE(bridge.start("12,O,3\n11,I,2\n", quiet));
    std::string out;

    ASSERT_EQ(mbpoll(bridge.port, {"-t", "0", "-r", "3", "127.0.0.1", "1"}, out), 0)
        << out << "\n(is Debian's mbpoll installed at " MBPOLL_PATH "?)";
    EXPECT_NE(out.find("Written 1 references"), std::string::npos) << out;
    EXPECT_TRUE(bridge.process.waitForOutput("Output pin 12 change to 1 (bit 3)\n")) << bridge.process.out();
    EXPECT_EQ(bridge.level(12), '1');

    bridge.setLevel(11, '1');
    ASSERT_EQ(mbpoll(bridge.port, {"-t", "1", "-r", "1", "-c", "3", "127.0.0.1"}, out), 0) << out;
    EXPECT_NE(out.find("[1]: \t0\n[2]: \t1\n[3]: \t0\n"), std::string::npos) << out;

    ASSERT_EQ(mbpoll(bridge.port, {"-t", "0", "-r", "3", "127.0.0.1"}, out), 0) << out;
    EXPECT_NE(out.find("[3]: \t1\n"), std::string::npos) << out;

    bridge.process.signal(SIGINT);
    EXPECT_EQ(bridge.process.exitCode(), 2);
    EXPECT_EQ(bridge.process.err(), "");
    EXPECT_EQ(CountOf(bridge.process.out(), "New connection from 127.0.0.1:"), 4);  // the start-up probe too
}

}  // namespace
