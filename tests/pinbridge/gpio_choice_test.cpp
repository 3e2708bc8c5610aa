// The --gpio text, parsed once into the choice that options keep and that
// gpioOpen opens.
#include <gtest/gtest.h>

#include "gpio.h"

namespace {

struct ChoiceCase {
    std::string text;
    GpioKind kind;
    std::string target;
};

void PrintTo(const ChoiceCase& choice, std::ostream* os)
{
    *os << "'" << choice.text << "'";
}

class GpioChoiceText : public testing::TestWithParam<ChoiceCase> {};

TEST_P(GpioChoiceText, IsParsedIntoItsKindAndTarget)
{
    GpioChoice choice{GpioKind::Sim, "left over"};
    ASSERT_TRUE(gpioParseChoice(GetParam().text, choice));
    EXPECT_EQ(choice.kind, GetParam().kind);
    EXPECT_EQ(choice.target, GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(
    Gpio, GpioChoiceText,
    testing::Values(ChoiceCase{"auto", GpioKind::Auto, ""}, ChoiceCase{"wiringpi", GpioKind::WiringPi, ""},
                    ChoiceCase{"chardev", GpioKind::Chardev, ""},
                    ChoiceCase{"chardev:gpiochip1", GpioKind::Chardev, "gpiochip1"},
                    ChoiceCase{"chardev:/dev/gpiochip1", GpioKind::Chardev, "/dev/gpiochip1"},
                    ChoiceCase{"chardev:pinctrl-bcm2711", GpioKind::Chardev, "pinctrl-bcm2711"},
                    // Only the first colon separates: ACPI labels hold one.
                    ChoiceCase{"chardev:INT34C5:00", GpioKind::Chardev, "INT34C5:00"},
                    ChoiceCase{"sim:/tmp/pins.sim", GpioKind::Sim, "/tmp/pins.sim"},
                    ChoiceCase{"sim:chardev", GpioKind::Sim, "chardev"},
                    ChoiceCase{"sim:relative/pins.sim", GpioKind::Sim, "relative/pins.sim"}));

TEST(GpioChoiceText, AnythingElseIsRefusedAndTheChoiceKept)
{
    for (const char* text : {"", "sim:", "sim", "wiringPi", "WiringPi", "gpio", "Auto", "auto:", "auto:x",
                             "wiringpi:", "wiringpi:x", "chardev:", "chardev ", " chardev", "chardevx",
                             "sim :x", "gpiochip0", "/dev/gpiochip0"}) {
        GpioChoice choice{GpioKind::Sim, "kept"};
        EXPECT_FALSE(gpioParseChoice(text, choice)) << "'" << text << "'";
        EXPECT_EQ(choice.kind, GpioKind::Sim) << "'" << text << "'";
        EXPECT_EQ(choice.target, "kept") << "'" << text << "'";
    }
}

TEST(GpioChoiceText, TheDefaultIsAuto)
{
    EXPECT_EQ(GpioChoice{}.kind, GpioKind::Auto);
    EXPECT_EQ(GpioChoice{}.target, "");
}

}  // namespace
