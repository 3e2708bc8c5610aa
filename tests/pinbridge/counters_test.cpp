// The counted inputs on a backend whose lines queue their edges in pipes,
// as the character device's line requests do: the counts, the debounce,
// the latch and its clearing, the loss of events, and the serving loop
// taking the events while no master asks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge_support.h"
#include "counters.h"
#include "file_handles.h"
#include "gpio_backend.h"
#include "options.h"
#include "pinmap.h"
#include "refresh.h"
#include "registers.h"
#include "request.h"
#include "server.h"
#include "signals.h"

namespace {

constexpr long long kMs = 1000000;

const char* kindName(EdgeKinds kinds)
{
    return kinds == EdgeKinds::Rising ? "rising" : kinds == EdgeKinds::Falling ? "falling" : "both";
}

// The lines of a chip that queue edges: one pipe per watched line, whose
// read end is the line's descriptor and whose write end the test's kernel.
struct EdgeLines {
    int levels[64] = {};
    int refusedPin = -1;  // its watch fails, as a line held elsewhere
    int failingPin = -1;  // its events cannot be read, as a chip that has gone
    std::vector<std::string> watches;
    std::map<int, std::pair<FileDescriptor, FileDescriptor>> pipes;

    // Queues events on pin's line, each write one PIPE_BUF at most, so
    // that every read finds whole events.
    bool queue(int pin, const std::vector<EdgeEvent>& events)
    {
        const auto line = pipes.find(pin);
        if (line == pipes.end())
            return false;
        constexpr std::size_t kPerWrite = PIPE_BUF / sizeof(EdgeEvent);
        for (std::size_t first = 0; first < events.size(); first += kPerWrite) {
            const std::size_t bytes = std::min(kPerWrite, events.size() - first) * sizeof(EdgeEvent);
            if (write(line->second.second.get(), events.data() + first, bytes) != static_cast<ssize_t>(bytes))
                return false;
        }
        return true;
    }
    // Bytes still queued on pin's line; -1 for an unwatched one.
    int waiting(int pin) const
    {
        const auto line = pipes.find(pin);
        int bytes = -1;
        if (line == pipes.end() || ioctl(line->second.first.get(), FIONREAD, &bytes) == -1)
            return -1;
        return bytes;
    }
};

EdgeLines& linesOf(void* context)
{
    return *static_cast<EdgeLines*>(context);
}

GpioOpened edgeOpen(const std::string&, void**, std::string&)
{
    return GpioOpened::Failed;
}

bool edgeSetMode(void*, int, int)
{
    return true;
}

int edgeRead(void* context, int pin)
{
    return linesOf(context).levels[pin];
}

bool edgeWrite(void* context, int pin, int value)
{
    linesOf(context).levels[pin] = value != 0;
    return true;
}

void edgeClose(void*) {}

int edgeWatch(void* context, int pin, EdgeKinds kinds)
{
    EdgeLines& lines = linesOf(context);
    lines.watches.push_back(std::to_string(pin) + " " + kindName(kinds));
    if (pin == lines.refusedPin)
        return -1;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == -1)
        return -1;
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);
    if (fcntl(ends[0], F_SETFL, O_NONBLOCK) == -1)
        return -1;
    lines.pipes[pin] = {std::move(readEnd), std::move(writeEnd)};
    return ends[0];
}

int edgeReadEdges(void* context, int pin, EdgeEvent* events, int max)
{
    EdgeLines& lines = linesOf(context);
    const auto line = lines.pipes.find(pin);
    if (pin == lines.failingPin || line == lines.pipes.end())
        return -1;
    const ssize_t got = read(line->second.first.get(), events, static_cast<std::size_t>(max) * sizeof(EdgeEvent));
    if (got == -1)
        return errno == EAGAIN ? 0 : -1;
    return static_cast<int>(static_cast<std::size_t>(got) / sizeof(EdgeEvent));
}

const GpioBackend kEdgeLines = {true,      edgeOpen, edgeSetMode, edgeRead, edgeWrite,     edgeClose,
                                nullptr,   nullptr,  nullptr,     edgeWatch, edgeReadEdges};

Options countingOptions(std::vector<int> pins, EdgeKinds edge = EdgeKinds::Rising, int debounceMs = 0)
{
    Options options;
    options.countPins = std::move(pins);
    options.countAll = false;
    options.countEdge = edge;
    options.debounceMs = debounceMs;
    return options;
}

// Edges as a test writes them: the kind and the kernel's time in ms.
std::vector<EdgeEvent> edges(const char* kinds, std::vector<long long> ms = {})
{
    std::vector<EdgeEvent> events;
    for (std::size_t i = 0; kinds[i] != '\0'; i++) {
        EdgeEvent event;
        event.rising = kinds[i] == 'R';
        event.timestampNs = (i < ms.size() ? ms[i] : static_cast<long long>(i) * 1000) * kMs;
        events.push_back(event);
    }
    return events;
}

struct MappingFree {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};
using Mapping = std::unique_ptr<modbus_mapping_t, MappingFree>;

Mapping extendedMapping()
{
    return Mapping(modbus_mapping_new(kTableSize, kTableSize, kTableSize, kExtendedInputRegisters));
}

uint32_t registersCount(const modbus_mapping_t* mapping, int bit)
{
    return static_cast<uint32_t>(mapping->tab_input_registers[countHighRegister(bit)]) << 16
           | mapping->tab_input_registers[countLowRegister(bit)];
}

TEST(Counters, EachLineIsWatchedForTheEdgesItsCountAndLatchNeed)
{
    const struct {
        EdgeKinds counted;
        int debounceMs;
        const char* watched;
    } cases[] = {
        {EdgeKinds::Rising, 0, "rising"},
        // A release's bounce is timed from the release, not from the press.
        {EdgeKinds::Rising, 20, "both"},
        // The latch needs the rising edges the count does not.
        {EdgeKinds::Falling, 0, "both"},
        {EdgeKinds::Falling, 20, "both"},
        {EdgeKinds::Both, 0, "both"},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(kindName(c.counted)) + " " + std::to_string(c.debounceMs);
        EdgeLines lines;
        Gpio gpio;
        gpio.backend = &kEdgeLines;
        gpio.context = &lines;
        Counters counters = countersFor(countingOptions({11}, c.counted, c.debounceMs), {{11, "I", 0, 0}});
        EXPECT_TRUE(countersWatch(counters, gpio)) << what;
        EXPECT_EQ(lines.watches, std::vector<std::string>{std::string("11 ") + c.watched}) << what;
        EXPECT_EQ(kindName(watchedKinds(c.counted, c.debounceMs)), std::string(c.watched)) << what;
        gpio.backend = nullptr;
    }
}

TEST(Counters, TheInputsOfTheMapAreCountedOnceAndEachLineWatchedOnce)
{
    EdgeLines lines;
    Gpio gpio;
    gpio.backend = &kEdgeLines;
    gpio.context = &lines;
    const std::vector<_gpio> map = {{11, "I", 0, 0}, {12, "O", 1, 0}, {11, "I", 4, 0},
                                    {13, "I", 2, 0}, {11, "I", 4, 0}, {14, "i", 3, 0}};
    Options all = countingOptions({});
    all.countAll = true;

    Counters counters = countersFor(all, map);
    ASSERT_TRUE(countersWatch(counters, gpio));
    EXPECT_EQ(lines.watches, (std::vector<std::string>{"11 rising", "13 rising"}));
    ASSERT_TRUE(lines.queue(11, edges("RR")));
    ASSERT_TRUE(lines.queue(13, edges("R")));
    fd_set ready;
    FD_ZERO(&ready);
    countersAddTo(counters, ready, -1);
    Mapping mapping = extendedMapping();
    ASSERT_TRUE(countersTake(counters, gpio, ready, mapping.get()));

    // Both bits of pin 11 count its line's edges.
    EXPECT_EQ(registersCount(mapping.get(), 0), 2u);
    EXPECT_EQ(registersCount(mapping.get(), 4), 2u);
    EXPECT_EQ(registersCount(mapping.get(), 2), 1u);
    EXPECT_EQ(registersCount(mapping.get(), 1), 0u) << "an output";
    EXPECT_EQ(registersCount(mapping.get(), 3), 0u) << "no input";

    // Only the pins named.
    lines.watches.clear();
    Counters named = countersFor(countingOptions({13}), map);
    ASSERT_TRUE(countersWatch(named, gpio));
    EXPECT_EQ(lines.watches, std::vector<std::string>{"13 rising"});
    gpio.backend = nullptr;
}

TEST(Counters, ALineThatCannotBeWatchedEndsTheWatch)
{
    EdgeLines lines;
    lines.refusedPin = 13;
    Gpio gpio;
    gpio.backend = &kEdgeLines;
    gpio.context = &lines;
    Counters counters = countersFor(countingOptions({11, 13, 15}),
                                    {{11, "I", 0, 0}, {13, "I", 1, 0}, {15, "I", 2, 0}});
    EXPECT_FALSE(countersWatch(counters, gpio));
    EXPECT_EQ(lines.watches, (std::vector<std::string>{"11 rising", "13 rising"}));
    gpio.backend = nullptr;
}

// One line's edges as the kernel queued them, in one go: what is counted,
// whether the latch is set, whether a loss shows.
TEST(Counters, EdgesAreCountedLatchedAndDebouncedByTheirKernelTimes)
{
    const struct {
        const char* what;
        EdgeKinds counted;
        int debounceMs;
        const char* kinds;
        std::vector<long long> ms;  // empty: a second apart
        uint32_t start;
        uint32_t count;
        bool latched;
        bool lost;
    } cases[] = {
        {"rising edges", EdgeKinds::Rising, 0, "RRRRR", {}, 0, 5, true, false},
        {"rising of both", EdgeKinds::Rising, 20, "RFRFRF", {}, 0, 3, true, false},
        {"falling", EdgeKinds::Falling, 0, "RFRFR", {}, 0, 2, true, false},
        {"a falling edge never latches", EdgeKinds::Falling, 0, "F", {}, 0, 1, false, false},
        {"both", EdgeKinds::Both, 0, "RFRF", {}, 0, 4, true, false},
        {"wraps at 2^32", EdgeKinds::Rising, 0, "RRR", {}, 0xfffffffeu, 1, true, false},
        {"wraps from the top", EdgeKinds::Both, 0, "RF", {}, 0xffffffffu, 1, true, false},
        // A press that bounces, held, then a release that bounces.
        {"bounces dropped", EdgeKinds::Rising, 10, "RFRFRFR", {0, 2, 4, 100, 103, 105, 200}, 0, 2, true, false},
        {"bounces of both dropped", EdgeKinds::Both, 10, "RFRFRFR", {0, 2, 4, 100, 103, 105, 200}, 0, 3, true,
         false},
        // Closer than the debounce is dropped; exactly that far is not.
        {"at the debounce", EdgeKinds::Both, 10, "RFR", {0, 10, 19}, 0, 2, true, false},
        {"no debounce", EdgeKinds::Both, 0, "RFR", {0, 0, 0}, 0, 3, true, false},
        // Dropped, a rising edge does not latch either.
        {"bounce does not latch", EdgeKinds::Falling, 10, "FR", {0, 5}, 0, 1, false, false},
        // Only the edges that pass tell a loss: a bounce dropped is none.
        {"timed from the last accepted", EdgeKinds::Both, 10, "RFFR", {0, 6, 12, 18}, 0, 2, true, false},
        // The clock stepped back an hour: no bounce of the last edge.
        {"a clock stepped back", EdgeKinds::Both, 10, "RF", {3600000, 0}, 0, 2, true, false},
        {"a falling edge lost", EdgeKinds::Both, 0, "RFRRF", {}, 0, 5, true, true},
        {"a rising edge lost", EdgeKinds::Falling, 0, "FF", {}, 0, 2, false, true},
        {"a rising edge lost under debounce", EdgeKinds::Rising, 5, "RFFR", {}, 0, 2, true, true},
        // Only rising edges are watched then: none can be told lost.
        {"rising only", EdgeKinds::Rising, 0, "RR", {}, 0, 2, true, false},
    };
    for (const auto& c : cases) {
        Counters counters = countersFor(countingOptions({11}, c.counted, c.debounceMs), {{11, "I", 7, 0}});
        ASSERT_EQ(counters.lines.size(), 1u);
        ASSERT_EQ(counters.inputs.size(), 1u);
        counters.inputs[0].count = c.start;
        const std::vector<EdgeEvent> events = edges(c.kinds, c.ms);
        const bool lost = countersApply(counters, counters.lines[0], events.data(), static_cast<int>(events.size()));
        EXPECT_EQ(counters.inputs[0].count, c.count) << c.what;
        EXPECT_EQ(counters.inputs[0].latched, c.latched) << c.what;
        EXPECT_EQ(lost, c.lost) << c.what;
    }
}

TEST(Counters, TheDebounceTimesEdgesAcrossReads)
{
    Counters counters = countersFor(countingOptions({11}, EdgeKinds::Both, 10), {{11, "I", 0, 0}});
    const std::vector<EdgeEvent> first = edges("R", {100});
    const std::vector<EdgeEvent> second = edges("FRF", {105, 109, 110});
    countersApply(counters, counters.lines[0], first.data(), 1);
    countersApply(counters, counters.lines[0], second.data(), 3);
    EXPECT_EQ(counters.inputs[0].count, 2u) << "the edge at 110 ms is the second";
}

TEST(Counters, TheCountIsInTwoInputRegistersHighWordFirst)
{
    Counters counters =
        countersFor(countingOptions({11, 13}), {{11, "I", 3, 0}, {13, "I", kTableSize - 1, 0}});
    counters.inputs[0].count = 0x12345678u;
    counters.inputs[1].count = 0xfedcba98u;
    Mapping mapping = extendedMapping();

    countersPublish(counters, mapping.get());
    EXPECT_EQ(mapping->tab_input_registers[6], 0x1234);
    EXPECT_EQ(mapping->tab_input_registers[7], 0x5678);
    EXPECT_EQ(mapping->tab_input_registers[2 * kTableSize - 2], 0xfedc);
    EXPECT_EQ(mapping->tab_input_registers[2 * kTableSize - 1], 0xba98);
    EXPECT_EQ(mapping->tab_input_registers[kFailsafeStateRegister], 0) << "past the counts";
    EXPECT_EQ(mapping->tab_input_registers[5], 0);
    EXPECT_EQ(mapping->tab_input_registers[8], 0);

    // A table too short for the counts is left alone, not written past.
    Mapping bitsOnly(modbus_mapping_new(kTableSize, kTableSize, kTableSize, 8));
    countersPublish(counters, bitsOnly.get());
    EXPECT_EQ(bitsOnly->tab_input_registers[6], 0x1234);
    EXPECT_EQ(bitsOnly->tab_input_registers[7], 0x5678);
}

// The refresh of a counted input with a latch, and the reads of discrete
// inputs that clear it.
class Latch : public testing::Test {
protected:
    void SetUp() override
    {
        gpio.backend = &kEdgeLines;
        gpio.context = &lines;
        counters = countersFor(countingOptions({11}), gpios);
        ASSERT_TRUE(countersWatch(counters, gpio));
        ASSERT_NE(mapping, nullptr);
    }
    void TearDown() override { gpio.backend = nullptr; }

    // What one refresh prints.
    std::string refresh()
    {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(gpioRefresh(gpio, gpios, mapping.get(), false, &counters));
        return testing::internal::GetCapturedStdout();
    }
    std::string take()
    {
        fd_set ready;
        FD_ZERO(&ready);
        countersAddTo(counters, ready, -1);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(countersTake(counters, gpio, ready, mapping.get()));
        return testing::internal::GetCapturedStdout();
    }
    // A request of function at address for quantity, answered.
    void answered(uint8_t function, int address, int quantity)
    {
        const uint8_t frame[] = {0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 6,
                                 1,
                                 function,
                                 static_cast<uint8_t>(address >> 8),
                                 static_cast<uint8_t>(address),
                                 static_cast<uint8_t>(quantity >> 8),
                                 static_cast<uint8_t>(quantity)};
        countersAnswered(counters, frame, sizeof frame, mapping.get());
    }
    uint8_t bit() const { return mapping->tab_input_bits[5]; }

    EdgeLines lines;
    Gpio gpio;
    std::vector<_gpio> gpios = {{11, "I", 5, 0}, {13, "I", 6, 0}};
    Counters counters;
    Mapping mapping = extendedMapping();
};

TEST_F(Latch, ARisingEdgeShowsUntilAReadOfItsBitHasBeenAnswered)
{
    ASSERT_TRUE(lines.queue(11, edges("R")));
    EXPECT_EQ(take(), "");
    EXPECT_EQ(bit(), 1) << "at once, before the next refresh";
    // The level is 0 again: the bit stays, and no change is told.
    EXPECT_EQ(refresh(), "");
    EXPECT_EQ(bit(), 1);
    EXPECT_EQ(refresh(), "");
    EXPECT_EQ(bit(), 1);

    answered(MODBUS_FC_READ_DISCRETE_INPUTS, 5, 1);
    EXPECT_EQ(bit(), 0) << "a second read in the same turn sees the level";
    EXPECT_EQ(refresh(), "");
    EXPECT_EQ(bit(), 0);
}

TEST_F(Latch, OnlyAReadOfDiscreteInputsCoveringTheBitClearsIt)
{
    const struct {
        const char* what;
        uint8_t function;
        int address;
        int quantity;
        bool clears;
    } cases[] = {
        {"the bit alone", MODBUS_FC_READ_DISCRETE_INPUTS, 5, 1, true},
        {"a range over it", MODBUS_FC_READ_DISCRETE_INPUTS, 0, 16, true},
        {"a range ending at it", MODBUS_FC_READ_DISCRETE_INPUTS, 0, 6, true},
        {"a range ending before it", MODBUS_FC_READ_DISCRETE_INPUTS, 0, 5, false},
        {"a range after it", MODBUS_FC_READ_DISCRETE_INPUTS, 6, 10, false},
        {"a range past the table", MODBUS_FC_READ_DISCRETE_INPUTS, 0, 2000, false},
        {"no bit", MODBUS_FC_READ_DISCRETE_INPUTS, 5, 0, false},
        {"coils", MODBUS_FC_READ_COILS, 0, 16, false},
        {"input registers", MODBUS_FC_READ_INPUT_REGISTERS, 0, 16, false},
        {"holding registers", MODBUS_FC_READ_HOLDING_REGISTERS, 0, 16, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(lines.queue(11, edges("R")));
        take();
        refresh();
        ASSERT_EQ(bit(), 1) << c.what;
        answered(c.function, c.address, c.quantity);
        refresh();
        EXPECT_EQ(bit(), c.clears ? 0 : 1) << c.what;
        answered(MODBUS_FC_READ_DISCRETE_INPUTS, 5, 1);
        ASSERT_EQ(bit(), 0) << c.what;
    }

    // A frame cut short reads nothing.
    ASSERT_TRUE(lines.queue(11, edges("R")));
    take();
    const uint8_t cut[] = {0, 1, 0, 0, 0, 4, 1, MODBUS_FC_READ_DISCRETE_INPUTS, 0, 5, 0};
    countersAnswered(counters, cut, sizeof cut, mapping.get());
    EXPECT_EQ(bit(), 1);
}

TEST_F(Latch, TheChangeLinesFollowTheLevelNotTheLatch)
{
    lines.levels[11] = 1;
    EXPECT_EQ(refresh(), "Input pin 11 change to 1\n");
    ASSERT_TRUE(lines.queue(11, edges("R")));
    take();
    lines.levels[11] = 0;
    EXPECT_EQ(refresh(), "Input pin 11 change to 0\n");
    EXPECT_EQ(bit(), 1);
    EXPECT_EQ(refresh(), "");
    answered(MODBUS_FC_READ_DISCRETE_INPUTS, 0, 8);
    EXPECT_EQ(refresh(), "");
    EXPECT_EQ(bit(), 0);

    // Latched while the level is 1 and read: the bit shows the level.
    lines.levels[11] = 1;
    ASSERT_TRUE(lines.queue(11, edges("R")));
    take();
    EXPECT_EQ(refresh(), "Input pin 11 change to 1\n");
    answered(MODBUS_FC_READ_DISCRETE_INPUTS, 5, 1);
    EXPECT_EQ(bit(), 1);
    // The uncounted input beside it is as it always was.
    lines.levels[13] = 1;
    EXPECT_EQ(refresh(), "Input pin 13 change to 1\n");
    EXPECT_EQ(mapping->tab_input_bits[6], 1);
}

TEST_F(Latch, AllThatWaitsIsTakenBoundedPerTurnAndALossToldOncePerTurn)
{
    // More than a turn takes: the rest is there for the next. A read that
    // finds the kernel's queue of 16 full says edges may have gone.
    const std::string queueFull = "Input pin 11: edge events may have been lost (the kernel's queue of 16 was full)\n";
    const std::vector<EdgeEvent> burst(3000, edges("R")[0]);
    ASSERT_TRUE(lines.queue(11, burst));
    EXPECT_EQ(take(), queueFull);
    const uint32_t first = registersCount(mapping.get(), 5);
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, 3000u);
    for (int turn = 0; turn < 3000 && lines.waiting(11) > 0; turn++)
        take();
    EXPECT_EQ(registersCount(mapping.get(), 5), 3000u);
    EXPECT_EQ(counters.inputs[0].count, 3000u);
    ASSERT_TRUE(lines.queue(11, std::vector<EdgeEvent>(15, edges("R")[0])));
    EXPECT_EQ(take(), "") << "fifteen waiting fit the queue";
    ASSERT_TRUE(lines.queue(11, std::vector<EdgeEvent>(16, edges("R")[0])));
    EXPECT_EQ(take(), queueFull);

    // Watched for both edges, a repeated kind is a loss, told once for
    // the pin in a turn however many there were.
    Counters both = countersFor(countingOptions({11}, EdgeKinds::Both), gpios);
    lines.pipes.clear();
    ASSERT_TRUE(countersWatch(both, gpio));
    std::swap(counters, both);
    ASSERT_TRUE(lines.queue(11, edges("RRFFRF")));
    EXPECT_EQ(take(), "Input pin 11: edge events lost (queue overflow)\n");
    EXPECT_EQ(registersCount(mapping.get(), 5), 6u);
    ASSERT_TRUE(lines.queue(11, edges("RF")));
    EXPECT_EQ(take(), "") << "no loss between the two turns";
    ASSERT_TRUE(lines.queue(11, edges("F")));
    EXPECT_EQ(take(), "Input pin 11: edge events lost (queue overflow)\n");
}

TEST_F(Latch, ALineWhoseEventsCannotBeReadFailsTheTake)
{
    lines.failingPin = 11;
    ASSERT_TRUE(lines.queue(11, edges("R")));
    fd_set ready;
    FD_ZERO(&ready);
    countersAddTo(counters, ready, -1);
    EXPECT_FALSE(countersTake(counters, gpio, ready, mapping.get()));

    // A line not ready is not read.
    FD_ZERO(&ready);
    EXPECT_TRUE(countersTake(counters, gpio, ready, mapping.get()));
    EXPECT_EQ(bit(), 0);
}

// SIGINT and SIGTERM blocked and read from their descriptor while a test
// serves, as the bridge has them; put back after.
struct Serving {
    Serving() { stopSignalsOpen(stop); }
    ~Serving() { stopSignalsRestore(stop); }
    StopSignals stop;
};

// The loop takes the events while no request comes: the next request
// finds the count and the latch up to date.
TEST(CountedServing, EventsAreTakenAsTheyComeNotWhenAMasterAsks)
{
    EdgeLines lines;
    Serving serving;
    ASSERT_TRUE(serving.stop.fd.valid());
    Bridge bridge;
    bridge.gpio.backend = &kEdgeLines;
    bridge.gpio.context = &lines;
    bridge.gpios = {{11, "I", 3, 0}, {13, "I", 4, 0}};
    bridge.counters = countersFor(countingOptions({11}), bridge.gpios);
    ASSERT_TRUE(countersWatch(bridge.counters, bridge.gpio));
    const int port = freePort();
    ASSERT_TRUE(serverCreate(bridge, port));
    ASSERT_TRUE(serverListen(bridge, port, "127.0.0.1", kExtendedInputRegisters));

    uint16_t before[2] = {0xffff, 0xffff};
    uint16_t after[2] = {0, 0};
    uint8_t inputs[2] = {9, 9};
    bool drained = false;
    bool queued = false;
    // Started with SIGINT blocked: the SIGINT it ends with reaches the
    // loop's wait.
    std::thread master([&] {
        ModbusClient client = connectClient(port);
        if (client && modbus_read_input_registers(client.get(), countHighRegister(3), 2, before) == 2) {
            queued = lines.queue(11, edges("RRRRR"));
            // Nothing asks meanwhile: only the loop's own wake-up reads
            // the line.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (queued && !(drained = lines.waiting(11) == 0) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            if (drained) {
                modbus_read_input_registers(client.get(), countHighRegister(3), 2, after);
                modbus_read_input_bits(client.get(), 3, 2, inputs);
            }
        }
        kill(getpid(), SIGINT);
    });
    testing::internal::CaptureStdout();
    const int status = serverRun(bridge, serving.stop, false);
    const std::string out = testing::internal::GetCapturedStdout();
    master.join();
    bridge.gpio.backend = nullptr;

    EXPECT_EQ(status, 2) << out;
    EXPECT_EQ(before[0], 0);
    EXPECT_EQ(before[1], 0);
    ASSERT_TRUE(queued);
    ASSERT_TRUE(drained) << "the line's events waited for a request";
    EXPECT_EQ(after[0], 0);
    EXPECT_EQ(after[1], 5);
    EXPECT_EQ(inputs[0], 1) << "latched, its level 0";
    EXPECT_EQ(inputs[1], 0);
}

}  // namespace
