/*
 * Checks how a machine identifier is built: a source yields a tag letter and the last characters
 * of its text, and linuxUuidFrom mixes three sources character by character into hex digits.
 * Sources are replaceable functions, so tests can feed prepared files and a fixed hardware
 * address. Reports on standard output are compared as well, and a capture is closed before the
 * next one starts. Tests that read the real machine compare results with the kernel or with each
 * other.
 */
#include "generalfce.h"
#include "machine_identity_internal.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace mi = machine_identity;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The hex results below are worked out from the last digits of these three values, so changing one
// changes the expected identifiers.
const char* const machineId = "5f3d2c1b0a9e8d7c6b5a4f3e2d1c0b9a";
const char* const productUuid = "4c4c4544-0042-3510-8052-b4c04f4e3132";
const unsigned char hardwareAddress[6] = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const char* const sizeError = "ERROR: Size of uuid < numberOfChar\n";

class MachineIdentity : public testing::Test {
protected:
    std::string file(const std::string& name, const std::string& content) { return _dir.write(name, content); }
    std::string missing(const std::string& name) const { return _dir.file(name); }

    // Sources of the prepared files, the hardware address above in place of
    // the interface.
    mi::Sources sources(const std::string& productPath, const std::string& machineIdPath)
    {
        // The interface name has no effect, because the function that would look it up is replaced
        // next; the result does not depend on the network setup.
        mi::Sources s = mi::sourcesAt(productPath, machineIdPath, "unused0");
        s.hardwareAddress = [](int n) { return mi::keepTail(mi::hardwareAddressText(hardwareAddress), n, 'G'); };
        return s;
    }

    TempDir _dir;
};

// A count is accepted only if it is not negative and the line is longer than it: 31 of 32
// characters work, 32 do not, and an empty line fails even for 0. Both functions follow this rule
// and use the tag 'L'.
TEST_F(MachineIdentity, FileSourcesKeepTheTailOfTheFirstLine)
{
    const struct {
        std::string content;
        int numberOfChar;
        std::string expected;
        std::string output;
    } cases[] = {
        {std::string(machineId) + "\n", 8, "L2d1c0b9a", ""},
        {std::string(machineId) + "\n", 31, std::string("L") + (machineId + 1), ""},
        {std::string(machineId) + "\n", 32, "", sizeError},
        {std::string(machineId) + "\n", 0, "L", ""},
        {std::string(machineId) + "\n", -1, "", sizeError},
        {"ABCdef12\nsecond line is not read\n", 6, "LCdef12", ""},
        {"no newline at the end", 3, "Lend", ""},
        {"", 0, "", sizeError},
        {"\nabcdef", 2, "", sizeError},
    };
    for (const auto& c : cases) {
        const std::string path = file("id", c.content);
        CaptureStdout();
        EXPECT_EQ(mi::machineIdFrom(path.c_str(), c.numberOfChar), c.expected) << c.content << " / " << c.numberOfChar;
        EXPECT_EQ(GetCapturedStdout(), c.output) << c.content << " / " << c.numberOfChar;
        CaptureStdout();
        EXPECT_EQ(mi::productUuidFrom(path.c_str(), c.numberOfChar), c.expected) << c.content << " / " << c.numberOfChar;
        EXPECT_EQ(GetCapturedStdout(), c.output) << c.content << " / " << c.numberOfChar;
    }
}

TEST_F(MachineIdentity, UnreadableFilesAreReportedWithTheirPath)
{
    const std::string path = missing("absent");
    CaptureStdout();
    EXPECT_EQ(mi::productUuidFrom(path.c_str(), 8), "");
    EXPECT_EQ(GetCapturedStdout(), "Unable to open file " + path + " - must be root.\n");
    CaptureStdout();
    EXPECT_EQ(mi::machineIdFrom(path.c_str(), 8), "");
    EXPECT_EQ(GetCapturedStdout(), "ERROR: Unable to open file " + path + "\n");
}

// In the last round 'E' is hex 45 and 'a' is 61, which give 24; the expected 14 takes a further
// 30, the code of '0', used in place of the product's character.
TEST_F(MachineIdentity, ReproducesTheIdentifierOfTheWorkedExample)
{
    // Hardware address 02:1A:2B:3C:4D:5E, a machine id, no product UUID.
    const std::string productPath = missing("product_uuid");
    const mi::Sources s = sources(productPath, file("machine-id", std::string(machineId) + "\n"));
    CaptureStdout();
    EXPECT_EQ(mi::linuxUuidFrom(s, 8), "L34163c14");
    EXPECT_EQ(GetCapturedStdout(),
        "Unable to open file " + productPath + " - must be root.\nProduct UUID empty.\n\n");
}

// One round per character: the last ones, '2', 'E' and 'a', are hex 32, 45 and 61 and give 16. The
// rounds are joined as hex text and only the last numberOfChar digits are kept behind the tag, so
// for 8 the first four rounds are lost.
TEST_F(MachineIdentity, MixesAllThreeSourcesByExclusiveOr)
{
    const mi::Sources s = sources(file("product_uuid", std::string(productUuid) + "\n"),
        file("machine-id", std::string(machineId) + "\n"));
    const struct {
        int numberOfChar;
        std::string expected;
    } cases[] = {
        {8, "L37173f16"},  // rounds 34 40 36 45 37 17 3f 16
        {3, "Lf16"},       // rounds 17 3f 16: the first digit is cut off
        {0, "L"},
    };
    for (const auto& c : cases) {
        CaptureStdout();
        EXPECT_EQ(mi::linuxUuidFrom(s, c.numberOfChar), c.expected) << c.numberOfChar;
        EXPECT_EQ(GetCapturedStdout(), "") << c.numberOfChar;
    }
}

// With no source at all not even the tag is returned, unlike a count of 0, which gives "L". The
// recorded order pins the sequence in which the sources are asked.
TEST_F(MachineIdentity, WithoutAnySourceReportsEachAndGivesNothing)
{
    std::vector<std::string> order;
    mi::Sources s;
    s.productUuid = [&order](int) { order.push_back("product"); return std::string(); };
    s.hardwareAddress = [&order](int) { order.push_back("mac"); return std::string(); };
    s.machineId = [&order](int) { order.push_back("machine-id"); return std::string(); };
    CaptureStdout();
    EXPECT_EQ(mi::linuxUuidFrom(s, 8), "");
    EXPECT_EQ(GetCapturedStdout(),
        "Product UUID empty.\n\nMAC machine-id are empty.\nMachine-id are empty.\nCan't read any UUID.\n\n");
    EXPECT_EQ(order, (std::vector<std::string>{"product", "mac", "machine-id"}));
}

// The sources refuse -1 themselves, so a size error precedes the report on each empty source, and
// no identifier comes out.
TEST_F(MachineIdentity, NegativeLengthRefusesEverySource)
{
    const mi::Sources s = sources(file("product_uuid", std::string(productUuid) + "\n"),
        file("machine-id", std::string(machineId) + "\n"));
    CaptureStdout();
    EXPECT_EQ(mi::linuxUuidFrom(s, -1), "");
    EXPECT_EQ(GetCapturedStdout(),
        std::string(sizeError) + "Product UUID empty.\n\n" + sizeError + "MAC machine-id are empty.\n" + sizeError
            + "Machine-id are empty.\nCan't read any UUID.\n\n");
}

// The hardware address has 12 digits and the machine id 32, so at 10 only the text used for the
// absent product UUID runs out. At 9 it still suffices, and the tag makes the result 10 characters
// long.
TEST_F(MachineIdentity, PlaceholderTooShortForTenCharactersThrows)
{
    const mi::Sources s = sources(missing("product_uuid"), file("machine-id", std::string(machineId) + "\n"));
    CaptureStdout();
    EXPECT_THROW(mi::linuxUuidFrom(s, 10), std::out_of_range);
    GetCapturedStdout();
    CaptureStdout();
    EXPECT_EQ(mi::linuxUuidFrom(s, 9).size(), 10u);
    GetCapturedStdout();
}

TEST(MachineIdentityHardwareAddress, IsWrittenAsTwelveUpperCaseDigits)
{
    EXPECT_EQ(mi::hardwareAddressText(hardwareAddress), "021A2B3C4D5E");
    const unsigned char extremes[6] = {0x00, 0xff, 0x0a, 0xa0, 0x10, 0x01};
    EXPECT_EQ(mi::hardwareAddressText(extremes), "00FF0AA01001");
}

TEST(MachineIdentityHardwareAddress, MatchesTheKernelsAddressOfEachInterface)
{
    const std::filesystem::path net("/sys/class/net");
    if (!std::filesystem::exists(net))
        GTEST_SKIP() << "no /sys/class/net";
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(net)) {
        std::string address;
        std::getline(std::ifstream(entry.path() / "address"), address);
        // Six pairs of digits and five colons make 17 characters; an unreadable address file
        // leaves the string empty and is passed over too.
        if (address.size() != 17)
            continue; // not a six-byte hardware address
        std::string expected = "G";
        for (char ch : address)
            if (ch != ':')
                expected += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const std::string name = entry.path().filename().string();
        // Twelve digits are refused: the text must be longer than the count.
        EXPECT_EQ(mi::hardwareAddressOf(name.c_str(), 11), "G" + expected.substr(2)) << name;
        EXPECT_EQ(mi::hardwareAddressOf(name.c_str(), 4), "G" + expected.substr(9)) << name;
        CaptureStdout();
        EXPECT_EQ(mi::hardwareAddressOf(name.c_str(), 12), "") << name;
        EXPECT_EQ(GetCapturedStdout(), sizeError) << name;
        ++checked;
    }
    // Without a suitable interface the loop has proved nothing, which a plain pass would hide.
    if (checked == 0)
        GTEST_SKIP() << "no interface with a six-byte address";
}

// A Linux interface name has room for 15 characters and a terminator; the second name is longer
// and must end like an unknown one.
TEST(MachineIdentityHardwareAddress, UnknownInterfaceGivesNothingSilently)
{
    const char* const names[] = {"nosuchif0", "a-name-longer-than-ifnamsiz"};
    for (const char* name : names) {
        CaptureStdout();
        EXPECT_EQ(mi::hardwareAddressOf(name, 8), "") << name;
        EXPECT_EQ(GetCapturedStdout(), "") << name;
    }
}

// The size check still counts the newline: "ABCD-1234\n" has 10 characters, so 9 is accepted and
// 10 refused. The output ERROR is taken as a failure, not cut to "OR".
TEST(MachineIdentityMac, PlatformUuidIsTheOutputLessItsNewline)
{
    const struct {
        const char* command;
        int numberOfChar;
        std::string expected;
        std::string output;
    } cases[] = {
        {"printf 'ABCD-1234\\n'", 4, "M1234", ""},
        {"printf 'ABCD-1234\\n'", 9, "MABCD-1234", ""},
        {"printf 'ABCD-1234\\n'", 0, "M", ""},
        {"printf 'ABCD-1234\\n'", 10, "", sizeError},
        {"true", 8, "", sizeError},
        {"printf ERROR", 2, "", "ERROR: Can't get Mac UUID\n"},
    };
    for (const auto& c : cases) {
        CaptureStdout();
        EXPECT_EQ(mi::macPlatformUuidFrom(c.command, c.numberOfChar), c.expected) << c.command << " / " << c.numberOfChar;
        EXPECT_EQ(GetCapturedStdout(), c.output) << c.command << " / " << c.numberOfChar;
    }
}

TEST(MachineIdentityMac, WithoutIoregReportsTheSizeError)
{
    if (std::system("command -v ioreg >/dev/null 2>&1") == 0)
        GTEST_SKIP() << "ioreg is present";
    CaptureStdout();
    EXPECT_EQ(getMacSystemUUID(8), "");
    EXPECT_EQ(GetCapturedStdout(), sizeError);
}

// The 300 digits check that long output arrives whole. Standard error is left out, and a non-zero
// exit status does not discard what was printed.
TEST(MachineIdentityCommand, ReturnsTheWholeStandardOutput)
{
    const struct {
        const char* command;
        std::string output;
    } cases[] = {
        {"true", ""},
        {"printf 'a\\nb\\n'", "a\nb\n"},
        {"printf '%0300d' 0", std::string(300, '0')},
        {"echo out; echo err >&2", "out\n"},
        {"echo partial; exit 3", "partial\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(execSysCmd(c.command), c.output) << c.command;
}

// The search is case-sensitive and also finds the name in a last line without a line end; a file
// that does not exist counts as no Docker.
TEST_F(MachineIdentity, DockerIsFoundInAnyLineOfTheControlGroups)
{
    const struct {
        std::string content;
        bool docker;
    } cases[] = {
        {"0::/\n", false},
        {"", false},
        {"12:cpu:/docker/4f1e\n", true},
        {"2:cpu:/\n1:name=systemd:/docker/4f1e\n0::/\n", true},
        {"1:name=systemd:/Docker/4f1e\n", false},
        {"0::/system.slice/docker-4f1e.scope", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mi::cgroupNamesDocker(file("cgroup", c.content).c_str()), c.docker) << c.content;
    EXPECT_FALSE(mi::cgroupNamesDocker(missing("absent").c_str()));
}

// What this machine holds is unknown, so the two results are checked against each other: getUUID
// must carry the same eight digits behind 'P' instead of 'L'. If the mix is empty, 'P' stands
// alone.
TEST(MachineIdentityOfThisMachine, IsThePanelTagAndEightHexDigitsOrTheTagAlone)
{
    CaptureStdout();
    const std::string mixed = getLinuxUUID(8);
    const std::string id = getUUID();
    GetCapturedStdout();
    if (mixed.empty()) {
        EXPECT_EQ(id, "P");
    } else {
        EXPECT_TRUE(std::regex_match(id, std::regex("P[0-9a-f]{8}"))) << id;
        EXPECT_EQ(id.substr(1), mixed.substr(1));
    }
}

} // namespace
