// Choosing the GPIO chip: the header's pin controller by its label, or the
// chip a user names, on lists of chips as boards have them, and the
// listing of a directory's chip devices.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bridge_support.h"
#include "gpio_chips.h"

namespace {

struct LookupCase {
    const char* name;
    std::vector<ChipEntry> chips;
    std::string wanted;
    ChipFound found;
    std::string path;                  // for Yes
    std::vector<std::string> message;  // parts the message holds, for the others
};

void PrintTo(const LookupCase& lookup, std::ostream* os)
{
    *os << lookup.name;
}

ChipEntry chip(const std::string& name, const std::string& label)
{
    return {"/dev/" + name, label, 0};
}

ChipEntry unopened(const std::string& name, int error)
{
    return {"/dev/" + name, "", error};
}

// What Raspberry Pi kernels show with gpiodetect.
const ChipEntry kPi3 = chip("gpiochip0", "pinctrl-bcm2835");
const ChipEntry kPi4 = chip("gpiochip0", "pinctrl-bcm2711");
const ChipEntry kPi4Expander = chip("gpiochip1", "raspberrypi-exp-gpio");
const ChipEntry kPi5 = chip("gpiochip0", "pinctrl-rp1");
const ChipEntry kPi5Bank = chip("gpiochip10", "gpio-brcmstb@107d508500");
const ChipEntry kPc = chip("gpiochip0", "INT34C5:00");

class ChipLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(ChipLookup, FindsTheChipOrSaysWhyNot)
{
    const LookupCase& lookup = GetParam();
    std::string path = "untouched";
    std::string message;
    const ChipFound found = findChip(lookup.chips, lookup.wanted, path, message);
    ASSERT_EQ(found, lookup.found) << message;
    if (found == ChipFound::Yes) {
        EXPECT_EQ(path, lookup.path);
        return;
    }
    EXPECT_EQ(path, "untouched");
    for (const std::string& part : lookup.message)
        EXPECT_NE(message.find(part), std::string::npos) << "'" << part << "' not in: " << message;
}

INSTANTIATE_TEST_SUITE_P(
    Gpio, ChipLookup,
    testing::Values(
        LookupCase{"Pi3Header", {kPi3}, "", ChipFound::Yes, "/dev/gpiochip0", {}},
        LookupCase{"Pi4HeaderBesideTheExpander", {kPi4, kPi4Expander}, "", ChipFound::Yes, "/dev/gpiochip0", {}},
        LookupCase{"Pi5HeaderBesideTheSocBanks", {kPi5, kPi5Bank}, "", ChipFound::Yes, "/dev/gpiochip0", {}},
        // Older Pi 5 kernels probed the RP1 after the SoC's banks.
        LookupCase{"Pi5HeaderWhereverItIsNumbered",
                   {chip("gpiochip0", "gpio-brcmstb@107d508500"), chip("gpiochip1", "gpio-brcmstb@107d517c00"),
                    chip("gpiochip4", "pinctrl-rp1")},
                   "",
                   ChipFound::Yes,
                   "/dev/gpiochip4",
                   {}},
        LookupCase{"HeaderFoundThoughAnotherChipCannotBeOpened",
                   {kPi4, unopened("gpiochip1", EACCES)},
                   "",
                   ChipFound::Yes,
                   "/dev/gpiochip0",
                   {}},
        LookupCase{"NoHeaderAmongOtherChips",
                   {kPc},
                   "",
                   ChipFound::Absent,
                   "",
                   {"no GPIO chip of the 40-pin header", "pinctrl-bcm2835, pinctrl-bcm2711 or pinctrl-rp1",
                    "gpiochip0 [INT34C5:00]"}},
        LookupCase{"NoChipAtAll", {}, "", ChipFound::Absent, "", {"40-pin header", "there is no GPIO chip"}},
        // The header's chip may be the one that could not be looked at.
        LookupCase{"HeaderUnknownBehindARefusal",
                   {unopened("gpiochip0", EACCES), kPi4Expander},
                   "",
                   ChipFound::Failed,
                   "",
                   {"cannot open /dev/gpiochip0", "Permission denied", "group gpio"}},
        LookupCase{"TwoHeaderControllers",
                   {kPi4, chip("gpiochip2", "pinctrl-bcm2835")},
                   "",
                   ChipFound::Failed,
                   "",
                   {"several", "gpiochip0 [pinctrl-bcm2711]", "gpiochip2 [pinctrl-bcm2835]", "--gpio chardev:"}},
        LookupCase{"ByName", {kPi4, kPi4Expander}, "gpiochip1", ChipFound::Yes, "/dev/gpiochip1", {}},
        // Opening it then says why it cannot be had.
        LookupCase{"ByNameThoughItCannotBeOpened",
                   {unopened("gpiochip3", EACCES)},
                   "gpiochip3",
                   ChipFound::Yes,
                   "/dev/gpiochip3",
                   {}},
        LookupCase{"ByLabel",
                   {kPi4, chip("gpiochip2", "gpio-sim.0-node0")},
                   "gpio-sim.0-node0",
                   ChipFound::Yes,
                   "/dev/gpiochip2",
                   {}},
        LookupCase{"HeaderControllerByLabel", {kPi4Expander, kPi4}, "pinctrl-bcm2711", ChipFound::Yes,
                   "/dev/gpiochip0", {}},
        LookupCase{"NameBeforeLabel",
                   {chip("gpiochip0", "gpiochip1"), chip("gpiochip1", "other")},
                   "gpiochip1",
                   ChipFound::Yes,
                   "/dev/gpiochip1",
                   {}},
        LookupCase{"UnknownLabel",
                   {kPi4, kPi4Expander},
                   "gpio-sim.0-node0",
                   ChipFound::Absent,
                   "",
                   {"no GPIO chip named or labelled 'gpio-sim.0-node0'", "gpiochip0 [pinctrl-bcm2711]",
                    "gpiochip1 [raspberrypi-exp-gpio]"}},
        LookupCase{"UnknownName", {kPi4}, "gpiochip7", ChipFound::Absent, "", {"'gpiochip7'"}},
        LookupCase{"LabelUnknownBehindARefusal",
                   {kPi4, unopened("gpiochip1", EACCES)},
                   "gpio-sim.0-node0",
                   ChipFound::Failed,
                   "",
                   {"cannot open /dev/gpiochip1", "group gpio"}},
        LookupCase{"TwoChipsOfTheLabel",
                   {chip("gpiochip0", "twin"), chip("gpiochip1", "twin")},
                   "twin",
                   ChipFound::Failed,
                   "",
                   {"several GPIO chips are labelled 'twin'", "gpiochip0", "gpiochip1", "path"}},
        // The default never goes by number: gpiochip0 alone is no header.
        LookupCase{"NoHeaderByNumber",
                   {chip("gpiochip0", "raspberrypi-exp-gpio")},
                   "",
                   ChipFound::Absent,
                   "",
                   {"gpiochip0 [raspberrypi-exp-gpio]"}}),
    [](const testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

TEST(ChipOpenError, SaysWhatTheDeviceIsAndWhatARefusedUserNeeds)
{
    EXPECT_EQ(chipOpenError("/dev/null", ENOTTY), "/dev/null is not a GPIO chip");
    EXPECT_EQ(chipOpenError("/dev/gpiochip9", ENOENT), "cannot open /dev/gpiochip9: No such file or directory");
    for (int refused : {EACCES, EPERM}) {
        const std::string message = chipOpenError("/dev/gpiochip0", refused);
        EXPECT_EQ(message.rfind("cannot open /dev/gpiochip0: " + std::string(strerror(refused)), 0), 0u) << message;
        EXPECT_NE(message.find("group gpio"), std::string::npos) << message;
    }
}

// No chip device can be made here; what the listing keeps and how it
// orders them shows with devices that fail to open for other reasons.
TEST(ChipListing, KeepsChipDevicesInNumberOrderAndLeavesOutWhatIsNoChip)
{
    TempDir dev;
    for (const char* name : {"gpiochip12", "gpiochip3", "gpiochip5"})
        ASSERT_EQ(mkdir(dev.file(name).c_str(), 0755), 0) << name;  // opening fails with EISDIR
    dev.write("gpiochip0", "");                                      // a file: no GPIO chip
    ASSERT_EQ(symlink("/dev/null", dev.file("gpiochip1").c_str()), 0);        // a device, but no GPIO chip
    ASSERT_EQ(symlink(dev.file("gone").c_str(), dev.file("gpiochip2").c_str()), 0);  // gone by now
    ASSERT_EQ(mkdir(dev.file("gpiomem").c_str(), 0755), 0);         // not named a chip

    std::vector<ChipEntry> chips;
    ASSERT_TRUE(listChips(dev.path(), chips));

    std::vector<std::string> paths;
    for (const ChipEntry& listed : chips) {
        paths.push_back(listed.path);
        EXPECT_EQ(listed.openError, EISDIR) << listed.path;
        EXPECT_EQ(listed.label, "") << listed.path;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{dev.file("gpiochip3"), dev.file("gpiochip5"), dev.file("gpiochip12")}));
}

TEST(ChipListing, ADirectoryThatCannotBeReadIsReported)
{
    TempDir dir;
    std::vector<ChipEntry> chips = {kPi4};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(listChips(dir.file("missing"), chips));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "pinbridge: cannot read " + dir.file("missing") + ": No such file or directory\n");
    EXPECT_TRUE(chips.empty());
}

}  // namespace
