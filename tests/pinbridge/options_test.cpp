// The command line, and the start-up refusals that end the bridge before it
// serves anything.
#include <gtest/gtest.h>

#include "bridge_support.h"

namespace {

struct UsageCase {
    std::vector<std::string> args;
    int status;
    std::string message;  // on standard error, before the usage
};

void PrintTo(const UsageCase& usage, std::ostream* os)
{
    for (const std::string& arg : usage.args)
        *os << "'" << arg << "' ";
}

class CommandLine : public testing::TestWithParam<UsageCase> {};

TEST_P(CommandLine, BadUsageIsRefusedWithTheUsage)
{
    const UsageCase& usage = GetParam();
    ChildProcess process;
    ASSERT_TRUE(process.start(PINBRIDGE_PATH, usage.args));
    EXPECT_EQ(process.exitCode(), usage.status);
    EXPECT_EQ(process.out(), "");
    EXPECT_EQ(process.err().rfind("pinbridge: " + usage.message + "\nUsage: pinbridge ", 0), 0u)
        << process.err();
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
                    UsageCase{{"-g", "gpio"}, 64, "bad GPIO 'gpio' (wiringpi or sim:FILE)"},
                    UsageCase{{"--gpio", "sim:"}, 64, "bad GPIO 'sim:' (wiringpi or sim:FILE)"},
                    UsageCase{{"pinmap.conf"}, 64, "unexpected argument 'pinmap.conf'"}),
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
                                   "/etc/valdor/pinmap.conf"})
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

}  // namespace
