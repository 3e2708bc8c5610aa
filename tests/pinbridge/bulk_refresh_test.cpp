// The refresh on a backend that reads and drives many pins in one call:
// one call per pass, and otherwise what the refresh one pin at a time
// gives, lines, bits and levels alike.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge_support.h"
#include "exit_status.h"
#include "gpio_backend.h"
#include "pinmap.h"
#include "refresh.h"
#include "server.h"
#include "signals.h"

namespace {

// Pins that keep the levels read from them and driven to them, and every
// call made of them.
struct Header {
    // Indexed by pin number. The maps in these tests go no higher than pin 18, well inside the 64
    // entries.
    int levels[64] = {};
    int failing = -1;  // a pin whose reads and writes fail, alone or in a bulk call
    std::vector<std::string> calls;
};

// The backend functions get their pins through the untyped context pointer, which must therefore
// point to a live Header.
Header& headerOf(void* context)
{
    return *static_cast<Header*>(context);
}

// The tests put the table and its context in place themselves, so opening has no part in them and
// simply reports failure.
GpioOpened headerOpen(const std::string&, void**, std::string&)
{
    return GpioOpened::Failed;
}

bool headerSetMode(void*, int, int)
{
    return true;
}

// The call is recorded before the outcome is decided, so a failing read shows in the list too. A
// failure is -1, distinct from the levels 0 and 1.
int headerRead(void* context, int pin)
{
    Header& header = headerOf(context);
    header.calls.push_back("read " + std::to_string(pin));
    return pin == header.failing ? -1 : header.levels[pin];
}

// A failed write is recorded but leaves the level as it was.
bool headerWrite(void* context, int pin, int value)
{
    Header& header = headerOf(context);
    header.calls.push_back("write " + std::to_string(pin) + " " + std::to_string(value));
    if (pin == header.failing)
        return false;
    header.levels[pin] = value;
    return true;
}

void headerClose(void*) {}

// All or nothing: one failing pin anywhere in the list fails the whole call and leaves the
// caller's levels unfilled. The call is recorded as a single text with its pins in the order
// given, so pins 11 and 13 give "readMany 11 13" even when 13 fails.
bool headerReadMany(void* context, const int* pins, int* levels, int count)
{
    Header& header = headerOf(context);
    std::string call = "readMany";
    bool failed = false;
    for (int i = 0; i < count; i++) {
        call += ' ';
        call += std::to_string(pins[i]);
        failed = failed || pins[i] == header.failing;
    }
    header.calls.push_back(call);
    for (int i = 0; i < count && !failed; i++)
        levels[i] = header.levels[pins[i]];
    return !failed;
}

// As with the bulk read, a failing pin keeps every level in the call unchanged. The text pairs
// each pin with its value, such as "writeMany 16=1 18=1", so a test can check both the order and
// the levels asked for.
bool headerWriteMany(void* context, const int* pins, const int* values, int count)
{
    Header& header = headerOf(context);
    std::string call = "writeMany";
    bool failed = false;
    for (int i = 0; i < count; i++) {
        call += ' ';
        call += std::to_string(pins[i]) + "=" + std::to_string(values[i]);
        failed = failed || pins[i] == header.failing;
    }
    header.calls.push_back(call);
    for (int i = 0; i < count && !failed; i++)
        header.levels[pins[i]] = values[i];
    return !failed;
}

// The four tables differ just in their two bulk entries. A null entry leaves the refresh to the
// single-pin function for that direction, which makes this table the reference the others are
// compared with.
const GpioBackend kOneByOne = {false,       headerOpen, headerSetMode, headerRead, headerWrite, headerClose,
                               nullptr,     nullptr,    nullptr,       nullptr,    nullptr};
const GpioBackend kReadsMany = {false,       headerOpen,     headerSetMode, headerRead, headerWrite, headerClose,
                                nullptr,     headerReadMany, nullptr,       nullptr,    nullptr};
const GpioBackend kWritesMany = {false,   headerOpen, headerSetMode,   headerRead, headerWrite, headerClose,
                                 nullptr, nullptr,    headerWriteMany, nullptr,    nullptr};
const GpioBackend kBulk = {false,   headerOpen,     headerSetMode,   headerRead, headerWrite, headerClose,
                           nullptr, headerReadMany, headerWriteMany, nullptr,    nullptr};

// The mapping is allocated by libmodbus and has to go back through its own free function, not
// delete.
struct MappingFree {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};

// One map refreshed on one backend table, with its own pins and tables.
struct Side {
    explicit Side(const GpioBackend* table, std::vector<_gpio> map)
        : gpios(std::move(map)), mapping(modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize))
    {
        gpio.backend = table;
        // The context points into this very object, so a Side must stay where it was constructed:
        // after a move the backend would still use the old object's pins.
        gpio.context = &header;
    }

    // What one refresh prints, and whether it refreshed.
    std::string run(const std::function<bool(Side&)>& refresh, bool& refreshed)
    {
        testing::internal::CaptureStdout();
        refreshed = refresh(*this);
        return testing::internal::GetCapturedStdout();
    }
    // Every value the refresh sets, in one text to compare.
    std::string state() const
    {
        // Covers the records' values, the input bits and the pin levels. Coils are left out, so a
        // test that cares about them checks them separately.
        std::string text;
        for (const _gpio& record : gpios)
            text += std::to_string(record.pin) + ":" + std::to_string(record.value) + " ";
        text += "| bits";
        // Eight bits cover the mixed map, whose records use bits 0 to 7.
        for (int bit = 0; bit < 8; bit++) {
            text += ' ';
            text += std::to_string(mapping->tab_input_bits[bit]);
        }
        text += " | levels";
        for (int pin = 0; pin < 20; pin++)
            text += std::to_string(header.levels[pin]);
        return text;
    }

    Header header;
    Gpio gpio;
    std::vector<_gpio> gpios;
    std::unique_ptr<modbus_mapping_t, MappingFree> mapping;
};

bool fullRefresh(Side& side)
{
    return gpioRefresh(side.gpio, side.gpios, side.mapping.get(), false);
}

bool tracedRefresh(Side& side)
{
    return gpioRefresh(side.gpio, side.gpios, side.mapping.get(), true);
}

bool inputsRefresh(Side& side)
{
    return gpioRefreshInputs(side.gpio, side.gpios, side.mapping.get());
}

bool outputsRefresh(Side& side)
{
    return gpioRefreshOutputs(side.gpio, side.gpios, side.mapping.get());
}

// Inputs and outputs mixed, an input pin at two bits, an output pin at two
// bits, a record of neither direction.
const std::vector<_gpio> kMixedMap = {{11, "I", 0, 0}, {12, "O", 1, 0}, {13, "I", 2, 0}, {11, "I", 3, 0},
                                      {16, "O", 4, 0}, {18, "O", 5, 0}, {16, "O", 6, 0}, {7, "x", 7, 0}};

// One change from outside followed by one refresh. Steps build on each other, since levels, coils
// and record values carry over from the step before.
struct Step {
    const char* what;
    std::vector<std::pair<int, int>> levels;  // pins set from outside
    std::vector<std::pair<int, int>> coils;   // bits a master set
    std::function<bool(Side&)> refresh;
    // False for a refresh that leaves the inputs alone, where no bulk read is expected.
    bool readsInputs = true;
};

const std::vector<Step>& steps()
{
    // The order matters. "inputs only" sets coil 1 without driving pin 12, so that change is still
    // pending when "outputs only" runs and is driven there. In turn, pin 11 falls in "outputs
    // only" but is first read by the full refresh of the next step.
    static const std::vector<Step> all = {
        {"nothing changed", {}, {}, fullRefresh},
        {"inputs rise", {{11, 1}, {13, 1}}, {}, fullRefresh},
        {"outputs driven", {}, {{1, 1}, {5, 1}}, tracedRefresh},
        {"both at once", {{13, 0}}, {{1, 0}, {4, 1}}, fullRefresh},
        {"the other bit of 16", {}, {{6, 1}}, tracedRefresh},
        {"both bits of 16 fall", {{11, 0}}, {{4, 0}, {6, 0}}, fullRefresh},
        {"inputs only", {{11, 1}, {13, 1}}, {{1, 1}}, inputsRefresh},
        {"outputs only", {{11, 0}}, {{5, 0}}, outputsRefresh, false},
        {"one bit of 16", {}, {{4, 1}}, fullRefresh},
        {"a neither record's coil", {{7, 1}}, {{7, 1}}, tracedRefresh},
    };
    return all;
}

TEST(BulkRefresh, OneCallPerPassGivesWhatTheRefreshPinByPinGives)
{
    for (const GpioBackend* table : {&kReadsMany, &kWritesMany, &kBulk}) {
        // Both sides start afresh for each table, and get the same changes at every step, so any
        // difference comes from the bulk calls.
        Side pinByPin(&kOneByOne, kMixedMap);
        Side bulk(table, kMixedMap);
        for (const Step& step : steps()) {
            for (Side* side : {&pinByPin, &bulk}) {
                for (const auto& level : step.levels)
                    side->header.levels[level.first] = level.second;
                for (const auto& coil : step.coils)
                    side->mapping->tab_bits[coil.first] = static_cast<uint8_t>(coil.second);
                // Cleared at each step, so the counts below are of this step's refresh alone.
                side->header.calls.clear();
            }
            bool refreshedOne = false;
            bool refreshedBulk = false;
            const std::string expected = pinByPin.run(step.refresh, refreshedOne);
            EXPECT_EQ(bulk.run(step.refresh, refreshedBulk), expected) << step.what;
            EXPECT_TRUE(refreshedOne && refreshedBulk) << step.what;
            EXPECT_EQ(bulk.state(), pinByPin.state()) << step.what;

            // Of each kind, either one bulk call or the calls pin by pin.
            int reads = 0, readManys = 0, writes = 0, writeManys = 0;
            // A match at position 0 means the text starts with the prefix. The space in "read "
            // and "write " keeps the bulk calls out of the single-pin counts.
            for (const std::string& call : bulk.header.calls) {
                reads += call.rfind("read ", 0) == 0;
                readManys += call.rfind("readMany", 0) == 0;
                writes += call.rfind("write ", 0) == 0;
                writeManys += call.rfind("writeMany", 0) == 0;
            }
            if (table->readMany != nullptr) {
                EXPECT_EQ(readManys, step.readsInputs ? 1 : 0) << step.what;
                EXPECT_EQ(reads, 0) << step.what;
            }
            if (table->writeMany != nullptr) {
                EXPECT_LE(writeManys, 1) << step.what;
                EXPECT_EQ(writes, 0) << step.what;
                // The reference side's output tells whether a write was due: one or more "Output
                // pin" lines call for exactly one bulk write, and none, as in "nothing changed",
                // for no call at all.
                EXPECT_EQ(writeManys, CountOf(expected, "Output pin") > 0 ? 1 : 0) << step.what;
            }
        }
    }
}

TEST(BulkRefresh, EachPinIsInOneCallOnceWithTheLevelItWouldEndAt)
{
    Side bulk(&kBulk, kMixedMap);
    bulk.mapping->tab_bits[4] = 1;
    bulk.mapping->tab_bits[6] = 1;
    bulk.mapping->tab_bits[5] = 1;
    bool refreshed = false;
    EXPECT_EQ(bulk.run(fullRefresh, refreshed),
              "Output pin 16 change to 1 (bit 4)\nOutput pin 18 change to 1 (bit 5)\n"
              "Output pin 16 change to 1 (bit 6)\n");
    // Pin 11 has two records but is read once, and pin 16 is driven once although both its records
    // changed and printed a line. Pin 12 did not change, so it is not in the call.
    EXPECT_EQ(bulk.header.calls, (std::vector<std::string>{"readMany 11 13", "writeMany 16=1 18=1"}));

    // A record of 16 unchanged does not drive it back.
    bulk.header.calls.clear();
    // Coil 6 is still 1. If unchanged records counted, the later record at bit 6 would turn the
    // level for pin 16 back to 1.
    bulk.mapping->tab_bits[4] = 0;
    EXPECT_EQ(bulk.run(fullRefresh, refreshed), "Output pin 16 change to 0 (bit 4)\n");
    EXPECT_EQ(bulk.header.calls, (std::vector<std::string>{"readMany 11 13", "writeMany 16=0"}));

    // Without inputs, nothing to read.
    Side outputs(&kBulk, {{12, "O", 0, 0}});
    // The coil is 0 like the record, so there is nothing to write either and the backend is not
    // called.
    EXPECT_EQ(outputs.run(fullRefresh, refreshed), "");
    EXPECT_TRUE(outputs.header.calls.empty());
}

// A failed read ends the pass before any write, as the expected calls show.
TEST(BulkRefresh, AFailedBulkCallChangesNoRecordAndFailsThePass)
{
    const struct {
        const char* what;
        int failing;
        std::function<bool(Side&)> refresh;
        std::vector<std::string> calls;
    } cases[] = {
        {"an input", 13, fullRefresh, {"readMany 11 13"}},
        {"an input, inputs only", 13, inputsRefresh, {"readMany 11 13"}},
        {"an output", 18, fullRefresh, {"readMany 11 13", "writeMany 12=1 16=1 18=1"}},
        {"an output, outputs only", 18, outputsRefresh, {"writeMany 12=1 16=1 18=1"}},
    };
    for (const auto& c : cases) {
        Side bulk(&kBulk, kMixedMap);
        // Both inputs differ from their records, so a partly applied pass would show. In the full
        // refresh with failing output 18, the read succeeds, yet the input records and bits must
        // stay at 0 too.
        bulk.header.levels[11] = 1;
        bulk.header.levels[13] = 1;
        for (int bit : {1, 4, 5})
            bulk.mapping->tab_bits[bit] = 1;
        bulk.header.failing = c.failing;
        const std::string before = bulk.state();

        // Starts as true, so the false checked below can only come from the refresh.
        bool refreshed = true;
        EXPECT_EQ(bulk.run(c.refresh, refreshed), "") << c.what;
        EXPECT_FALSE(refreshed) << c.what;
        EXPECT_EQ(bulk.state(), before) << c.what;
        EXPECT_EQ(bulk.header.calls, c.calls) << c.what;
        EXPECT_EQ(bulk.mapping->tab_bits[5], 1) << c.what << ": the coil stays for the next pass";
    }
}

// Inputs are all read before any output is driven: a pin mapped both ways
// shows its driven level a pass later, whatever the order of its records.
TEST(BulkRefresh, APinMappedBothWaysShowsItsDrivenLevelAtTheNextPass)
{
    for (const std::vector<_gpio>& map : {std::vector<_gpio>{{15, "I", 0, 0}, {15, "O", 1, 0}},
                                          std::vector<_gpio>{{15, "O", 1, 0}, {15, "I", 0, 0}}}) {
        Side bulk(&kBulk, map);
        bulk.mapping->tab_bits[1] = 1;
        bool refreshed = false;
        // The first pass reads 15 at 0 and then drives it to 1, so it prints no input line. The
        // second reads the 1 and has nothing left to drive.
        EXPECT_EQ(bulk.run(fullRefresh, refreshed), "Output pin 15 change to 1 (bit 1)\n");
        EXPECT_EQ(bulk.run(fullRefresh, refreshed), "Input pin 15 change to 1\n");
    }
}

// Restoring in the destructor puts the signals back even when a failed ASSERT leaves the test
// early.
struct Serving {
    Serving() { stopSignalsOpen(stop); }
    ~Serving() { stopSignalsRestore(stop); }
    StopSignals stop;
};

TEST(BulkRefresh, ServingEndsWithStatusOneWhenTheBulkReadFails)
{
    Serving serving;
    ASSERT_TRUE(serving.stop.fd.valid());
    // Declared before the bridge, so the pins outlive the bridge that points to them.
    Header header;
    header.failing = 13;
    Bridge bridge;
    bridge.gpio.backend = &kBulk;
    bridge.gpio.context = &header;
    bridge.gpios = {{11, "I", 0, 0}, {13, "I", 1, 0}};
    const int port = freePort();
    ASSERT_TRUE(serverCreate(bridge, port));
    ASSERT_TRUE(serverListen(bridge, port, "127.0.0.1"));

    testing::internal::CaptureStdout();
    // No client connects and no stop signal is sent, so the failed bulk read is what makes this
    // call return.
    const int status = serverRun(bridge, serving.stop, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Readings gpios...\n");
    EXPECT_EQ(status, kExitBackend);
    // One entry means that the first failure ends serving, without another try.
    EXPECT_EQ(header.calls, std::vector<std::string>{"readMany 11 13"});
}

}  // namespace
