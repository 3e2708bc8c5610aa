// A backend that fails on one pin, as a GPIO chip whose line is held
// elsewhere or whose device has gone does: setting the modes stops there,
// the refresh stops there, and serving ends with status 1.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge_support.h"
#include "exit_status.h"
#include "gpio_backend.h"
#include "pinmap.h"
#include "refresh.h"
#include "request.h"
#include "server.h"
#include "signals.h"

namespace {

struct Failing {
    int pin;  // the one that fails; every other pin reads 1
    std::vector<std::string> calls;
    // When set, the client's end of a connection: a write finding an answer
    // there already records "answered already".
    int peer = -1;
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
    pollfd answer = {failingOf(context).peer, POLLIN, 0};
    if (answer.fd != -1 && poll(&answer, 1, 0) == 1)
        failingOf(context).calls.push_back("answered already");
    failingOf(context).calls.push_back("write " + std::to_string(pin) + " " + std::to_string(value));
    return pin != failingOf(context).pin;
}

void failingClose(void*) {}

const GpioBackend kFailing = {true,         failingOpen, failingSetMode, failingRead, failingWrite,
                              failingClose, nullptr,     nullptr,        nullptr,     nullptr,
                              nullptr};

// SIGINT and SIGTERM blocked and read from their descriptor while a test
// serves, as the bridge has them; put back after.
struct Serving {
    Serving() { stopSignalsOpen(stop); }
    ~Serving() { stopSignalsRestore(stop); }
    StopSignals stop;
};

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
        if (mapping != nullptr)
            modbus_mapping_free(mapping);
    }

    // A bridge serving pins on the fixture's backend, listening on a free
    // port. The backend is not closed with the bridge: its close does
    // nothing.
    void listenOnTheFailingBackend(Bridge& bridge, std::vector<_gpio> pins, int& port)
    {
        bridge.gpio.backend = &kFailing;
        bridge.gpio.context = &backend;
        bridge.gpios = std::move(pins);
        port = freePort();
        ASSERT_TRUE(serverCreate(bridge, port));
        ASSERT_TRUE(serverListen(bridge, port));
    }

    Failing backend{0, {}, -1};
    Gpio gpio;
    std::vector<_gpio> gpios;
    modbus_mapping_t* mapping = nullptr;
};

TEST_F(PinFailure, SettingTheModesStopsAtThePinRefused)
{
    backend.pin = 13;
    gpios = {{11, "I", 0, 0}, {13, "O", 0, 0}, {15, "I", 1, 0}};
    EXPECT_FALSE(setPinModes(gpio, gpios));
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"mode 11 0", "mode 13 1"}));
}

TEST_F(PinFailure, AnInputThatCannotBeReadStopsTheRefreshWithItsBitUntouched)
{
    backend.pin = 13;
    gpios = {{11, "I", 0, 0}, {13, "I", 1, 0}, {15, "I", 2, 0}};

    testing::internal::CaptureStdout();
    EXPECT_FALSE(gpioRefresh(gpio, gpios, mapping, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Input pin 11 change to 1\n");
    EXPECT_EQ(mapping->tab_input_bits[1], 0);
    EXPECT_EQ(gpios[1].value, 0);
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"read 11", "read 13"}));

    backend.calls.clear();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(gpioRefreshInputs(gpio, gpios, mapping));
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
    EXPECT_FALSE(gpioRefresh(gpio, gpios, mapping, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gpios[0].value, 0);
    EXPECT_EQ(backend.calls, std::vector<std::string>{"write 12 1"});
}

TEST_F(PinFailure, ServingEndsWithStatusOneAtThePinThatFails)
{
    backend.pin = 11;
    Serving serving;
    ASSERT_TRUE(serving.stop.fd.valid());
    Bridge bridge;
    int port = 0;
    ASSERT_NO_FATAL_FAILURE(listenOnTheFailingBackend(bridge, {{11, "I", 0, 0}}, port));

    testing::internal::CaptureStdout();
    const int status = serverRun(bridge, serving.stop, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Readings gpios...\nI:0 = 0\n");

    EXPECT_EQ(status, kExitBackend);
    EXPECT_EQ(backend.calls, std::vector<std::string>{"read 11"});
}

struct ModbusFree {
    void operator()(modbus_t* ctx) const { modbus_free(ctx); }
};

// The request path on a socket pair: a write of coils is answered once its
// pins are driven, and one whose pin fails changes no coil and tells the
// caller to end.
TEST_F(PinFailure, ACoilWriteIsAnsweredOnlyOnceItsPinsAreDriven)
{
    using Bytes = std::vector<uint8_t>;
    gpios = {{12, "O", 0, 0}, {16, "O", 1, 0}};
    struct Case {
        const char* what;
        int failing;
        Bytes request;  // unit 1
        ClientState state;
        Bytes answer;
        std::vector<std::string> calls;
        uint8_t coils[2];
    };
    const Case cases[] = {
        {"coils 0 and 1 on", 0, {0, 1, 0, 0, 0, 8, 1, 0x0f, 0, 0, 0, 2, 1, 0x03}, ClientState::Open,
         {0, 1, 0, 0, 0, 6, 1, 0x0f, 0, 0, 0, 2}, {"write 12 1", "write 16 1"}, {1, 1}},
        {"coil 1 on, its pin failing", 16, {0, 2, 0, 0, 0, 6, 1, 0x05, 0, 1, 0xff, 0x00}, ClientState::PinFailed,
         {0, 2, 0, 0, 0, 3, 1, 0x85, 0x04}, {"write 16 1"}, {0, 0}},
        // The first pin is driven back with its coil.
        {"coils 0 and 1 on, pin 16 failing", 16, {0, 3, 0, 0, 0, 8, 1, 0x0f, 0, 0, 0, 2, 1, 0x03},
         ClientState::PinFailed, {0, 3, 0, 0, 0, 3, 1, 0x8f, 0x04}, {"write 12 1", "write 16 1", "write 12 0"},
         {0, 0}},
        // Refused by libmodbus, so no coil to drive.
        {"coil 1 to a value neither on nor off", 16, {0, 4, 0, 0, 0, 6, 1, 0x05, 0, 1, 0x12, 0x34},
         ClientState::Open, {0, 4, 0, 0, 0, 3, 1, 0x85, 0x03}, {}, {0, 0}},
    };
    for (const Case& c : cases) {
        for (_gpio& record : gpios)
            record.value = 0;
        mapping->tab_bits[0] = 0;
        mapping->tab_bits[1] = 0;
        backend.pin = c.failing;
        backend.calls.clear();
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        backend.peer = ends[1];
        ASSERT_EQ(send(ends[1], c.request.data(), c.request.size(), 0), static_cast<ssize_t>(c.request.size()));
        std::unique_ptr<modbus_t, ModbusFree> ctx(modbus_new_tcp("127.0.0.1", 1502));
        ClientFrames client;
        const Pins pins{gpio, gpios};

        testing::internal::CaptureStdout();
        const ClientState state = serveReadable(ends[0], client, ctx.get(), mapping, &pins);
        testing::internal::GetCapturedStdout();
        uint8_t bytes[260];
        pollfd entry = {ends[1], POLLIN, 0};
        const ssize_t got = poll(&entry, 1, 1000) == 1 ? recv(ends[1], bytes, sizeof bytes, 0) : 0;
        close(ends[0]);
        close(ends[1]);
        backend.peer = -1;

        EXPECT_EQ(state, c.state) << c.what;
        EXPECT_EQ(Bytes(bytes, bytes + std::max<ssize_t>(got, 0)), c.answer) << c.what;
        EXPECT_EQ(backend.calls, c.calls) << c.what;
        EXPECT_EQ(mapping->tab_bits[0], c.coils[0]) << c.what;
        EXPECT_EQ(mapping->tab_bits[1], c.coils[1]) << c.what;
        EXPECT_EQ(gpios[0].value, c.coils[0]) << c.what;
        EXPECT_EQ(gpios[1].value, c.coils[1]) << c.what;
    }
}

// The master is told of a coil write only once its pins are driven: one
// that fails is answered with "server device failure", and serving ends
// as at any pin that fails.
TEST_F(PinFailure, ACoilWriteThatCannotBeDrivenIsRefusedAndServingEnds)
{
    backend.pin = 16;
    Serving serving;
    ASSERT_TRUE(serving.stop.fd.valid());
    Bridge bridge;
    int port = 0;
    ASSERT_NO_FATAL_FAILURE(listenOnTheFailingBackend(bridge, {{12, "O", 0, 0}, {16, "O", 1, 0}}, port));

    // Coils 0 and 1 on; transaction 7.
    const uint8_t write[] = {0x00, 0x07, 0x00, 0x00, 0x00, 0x08, 0x01, 0x0f, 0x00, 0x00, 0x00, 0x02, 0x01, 0x03};
    std::vector<uint8_t> answer;
    // Started after stopSignalsOpen, so with SIGINT blocked: the SIGINT it
    // sends when neither an answer nor the end comes reaches the loop's
    // wait, which it ends.
    std::thread master([&] {
        const int fd = connectRaw(port);
        bool waiting = fd != -1;
        if (fd != -1 && send(fd, write, sizeof write, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof write)) {
            pollfd entry = {fd, POLLIN, 0};
            waiting = poll(&entry, 1, 30000) != 1;
            uint8_t bytes[260];
            const ssize_t got = waiting ? -1 : recv(fd, bytes, sizeof bytes, 0);
            if (got > 0)
                answer.assign(bytes, bytes + got);
        }
        if (fd != -1)
            close(fd);
        if (waiting)
            kill(getpid(), SIGINT);
    });
    testing::internal::CaptureStdout();
    const int status = serverRun(bridge, serving.stop, false);
    const std::string out = testing::internal::GetCapturedStdout();
    master.join();

    EXPECT_EQ(answer, (std::vector<uint8_t>{0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x01, 0x8f, 0x04}));
    EXPECT_EQ(status, kExitBackend);
    // Pin 12, driven before 16 failed, goes back with its coil.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"write 12 1", "write 16 1", "write 12 0"}));
    EXPECT_NE(out.find("Output pin 12 change to 1 (bit 0)\nOutput pin 12 change to 0 (bit 0)\n"), std::string::npos)
        << out;
}

}  // namespace
