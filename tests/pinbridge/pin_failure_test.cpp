// A backend that fails on one pin, as a GPIO chip whose line is held
// elsewhere or whose device has gone does: setting the modes stops there,
// the refresh stops there, and serving ends with status 1.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <string>
#include <vector>

#include "bridge_support.h"
#include "exit_status.h"
#include "gpio.h"
#include "pinmap.h"
#include "refresh.h"
#include "server.h"
#include "signals.h"

namespace {

struct Failing {
    int pin;  // the one that fails; every other pin reads 1
    std::vector<std::string> calls;
};

Failing& failingOf(void* context)
{
    return *static_cast<Failing*>(context);
}

GpioOpened failingOpen(const std::string&, void**, std::string&)
{
    return GpioOpened::Failed;
}

bool failingSetMode(void* context, int pin, int mode)
{
    failingOf(context).calls.push_back("mode " + std::to_string(pin) + " " + std::to_string(mode));
    return pin != failingOf(context).pin;
}

int failingRead(void* context, int pin)
{
    failingOf(context).calls.push_back("read " + std::to_string(pin));
    return pin == failingOf(context).pin ? -1 : 1;
}

bool failingWrite(void* context, int pin, int value)
{
    failingOf(context).calls.push_back("write " + std::to_string(pin) + " " + std::to_string(value));
    return pin != failingOf(context).pin;
}

void failingClose(void*) {}

const GpioBackend kFailing = {true, failingOpen, failingSetMode, failingRead, failingWrite, failingClose};

class PinFailure : public testing::Test {
protected:
    void SetUp() override
    {
        gpio.backend = &kFailing;
        gpio.context = &backend;
        mapping = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
        ASSERT_NE(mapping, nullptr);
    }
    void TearDown() override
    {
        gpios.clear();
        if (mapping != nullptr)
            modbus_mapping_free(mapping);
    }

    Failing backend{0, {}};
    Gpio gpio;
    modbus_mapping_t* mapping = nullptr;
};

TEST_F(PinFailure, SettingTheModesStopsAtThePinRefused)
{
    backend.pin = 13;
    gpios = {{11, "I", 0, 0}, {13, "O", 0, 0}, {15, "I", 1, 0}};
    EXPECT_FALSE(setPinModes(gpio));
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"mode 11 0", "mode 13 1"}));
}

TEST_F(PinFailure, AnInputThatCannotBeReadStopsTheRefreshWithItsBitUntouched)
{
    backend.pin = 13;
    gpios = {{11, "I", 0, 0}, {13, "I", 1, 0}, {15, "I", 2, 0}};

    testing::internal::CaptureStdout();
    EXPECT_FALSE(gpioRefresh(gpio, mapping, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Input pin 11 change to 1\n");
    EXPECT_EQ(mapping->tab_input_bits[1], 0);
    EXPECT_EQ(gpios[1].value, 0);
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"read 11", "read 13"}));

    backend.calls.clear();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(gpioRefreshInputs(gpio, mapping));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"read 11", "read 13"}));
}

TEST_F(PinFailure, AnOutputThatCannotBeDrivenIsNeitherReportedNorTakenAsDriven)
{
    backend.pin = 12;
    gpios = {{12, "O", 0, 0}, {16, "O", 1, 0}};
    mapping->tab_bits[0] = 1;
    mapping->tab_bits[1] = 1;

    testing::internal::CaptureStdout();
    EXPECT_FALSE(gpioRefresh(gpio, mapping, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gpios[0].value, 0);
    EXPECT_EQ(backend.calls, std::vector<std::string>{"write 12 1"});
}

TEST_F(PinFailure, ServingEndsWithStatusOneAtThePinThatFails)
{
    backend.pin = 11;
    gpios = {{11, "I", 0, 0}};
    struct Serving {
        Serving() { sigintInstall(); }
        ~Serving()
        {
            serverRelease();
            sigintRestore();
        }
    } serving;
    const int port = freePort();
    ASSERT_TRUE(serverCreate(port));
    ASSERT_TRUE(serverListen(port));

    testing::internal::CaptureStdout();
    const int status = serverRun(gpio, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Readings gpios...\nI:0 = 0\n");

    EXPECT_EQ(status, kExitBackend);
    EXPECT_EQ(backend.calls, std::vector<std::string>{"read 11"});
}

}  // namespace
