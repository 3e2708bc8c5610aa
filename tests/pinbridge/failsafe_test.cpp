// The communication watchdog on its own: which answers feed it, against
// the request path and libmodbus's real reply; the time left until it
// trips; the trip's coils and pins on the simulated header; the registers
// it publishes.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bridge_support.h"
#include "failsafe.h"
#include "gpio.h"
#include "refresh.h"
#include "registers.h"
#include "request.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Builds a Modbus TCP request with transaction 1 and unit 1. Bytes 2 and 3, the protocol
// identifier, stay at the zero the vector starts with.
Bytes frame(const Bytes& pdu)
{
    // The header's length field counts the unit byte as well as the PDU: a 5-byte read request
    // gives 6, so bytes 4 and 5 become 0 and 6.
    const int following = static_cast<int>(pdu.size()) + 1;
    Bytes bytes(kMbapLength + pdu.size());
    // A reply echoes the transaction number, so a fixed one lets a test build the expected answer
    // with this same function.
    bytes[1] = 1;
    bytes[4] = static_cast<uint8_t>(following >> 8);
    bytes[5] = static_cast<uint8_t>(following);
    bytes[6] = 1;
    std::copy(pdu.begin(), pdu.end(), bytes.begin() + kMbapLength);
    return bytes;
}

// Lets a unique_ptr release the tables when a failed ASSERT leaves the test early.
struct MappingFree {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};
// modbus_free releases the context but does not close its socket, so the descriptor stays the
// fixture's to close.
struct ContextFree {
    void operator()(modbus_t* ctx) const { modbus_free(ctx); }
};

// The bridge's end of a socket pair with a reply context on it, and the
// client's end to read the answers from.
class Reply : public testing::Test {
protected:
    // The context and the tables are made by the member initialisers, before this runs; here they
    // are only checked.
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        ASSERT_TRUE(ctx);
        ASSERT_TRUE(mapping);
        // With the descriptor set by hand the context replies without having connected or
        // listened, so the port it was made with is never opened.
        modbus_set_socket(ctx.get(), ends[0]);
    }
    void TearDown() override
    {
        // Runs even when SetUp stopped early; an end still at -1 was not opened and is skipped.
        for (int end : ends)
            if (end != -1)
                close(end);
    }

    // The answer waiting on the client's end; empty after a second without.
    Bytes answer()
    {
        Bytes all;
        pollfd entry = {ends[1], POLLIN, 0};
        // The tests call this after the reply was sent, so the wait normally ends at once; the
        // second is spent only when no answer comes.
        if (poll(&entry, 1, 1000) != 1)
            return all;
        // One read is enough: a Modbus TCP frame has at most 260 bytes, and the reply is already
        // in the socket.
        uint8_t chunk[512];
        const ssize_t n = recv(ends[1], chunk, sizeof chunk, 0);
        if (n > 0)
            all.assign(chunk, chunk + n);
        return all;
    }

    // Index 0 is the bridge's end, given to the context; index 1 is the client's.
    int ends[2] = {-1, -1};
    std::unique_ptr<modbus_t, ContextFree> ctx{modbus_new_tcp("127.0.0.1", 1502)};
    // Tables that start away from 0, so that the start addresses count.
    std::unique_ptr<modbus_mapping_t, MappingFree> mapping{
        modbus_mapping_new_start_address(100, 50, 200, 60, 300, 40, 400, 30)};
};

// Every check libmodbus's reply makes against the mapping, and a request
// on each side of each edge, against what the reply itself answers.
TEST_F(Reply, TheMappingExceptionIsWhatLibmodbusAnswers)
{
    // In each PDU the function code is followed by the start address, high byte first, so 0x01,
    // 0x2c is 300.
    struct Case {
        const char* what;
        Bytes pdu;
    };
    // The fixture's tables hold coils 100 to 149, discrete inputs 200 to 259, holding registers
    // 300 to 339 and input registers 400 to 429. Fifty coils from 100 therefore end on the last
    // one, while fifty from 101 would need coil 150. The rows that break two rules at once check
    // that both sides report the same one first.
    const Case cases[] = {
        {"read coils within", {0x01, 0x00, 100, 0x00, 50}},
        {"read coils one past the end", {0x01, 0x00, 101, 0x00, 50}},
        {"read coils before the start", {0x01, 0x00, 99, 0x00, 1}},
        {"read discrete inputs within", {0x02, 0x00, 200, 0x00, 60}},
        {"read discrete inputs past the end", {0x02, 0x00, 255, 0x00, 6}},
        {"read discrete inputs at the coils' start", {0x02, 0x00, 100, 0x00, 1}},
        {"read holding registers within", {0x03, 0x01, 0x2c, 0x00, 40}},
        {"read holding registers past the end", {0x03, 0x01, 0x2c, 0x00, 41}},
        {"read input registers within", {0x04, 0x01, 0x90, 0x00, 30}},
        {"read input registers past the end", {0x04, 0x01, 0xad, 0x00, 2}},
        {"read input registers before the start", {0x04, 0x01, 0x8f, 0x00, 1}},
        {"write single coil on", {0x05, 0x00, 149, 0xff, 0x00}},
        {"write single coil off", {0x05, 0x00, 100, 0x00, 0x00}},
        {"write single coil past the end", {0x05, 0x00, 150, 0xff, 0x00}},
        {"write single coil, value neither on nor off", {0x05, 0x00, 100, 0x12, 0x34}},
        {"write single coil, bad value past the end", {0x05, 0x00, 150, 0x12, 0x34}},
        {"write single register within", {0x06, 0x01, 0x53, 0x12, 0x34}},
        {"write single register past the end", {0x06, 0x01, 0x54, 0x12, 0x34}},
        {"write multiple coils within", {0x0f, 0x00, 140, 0x00, 10, 0x02, 0xff, 0x03}},
        {"write multiple coils past the end", {0x0f, 0x00, 141, 0x00, 10, 0x02, 0xff, 0x03}},
        {"write multiple registers within", {0x10, 0x01, 0x52, 0x00, 0x02, 0x04, 1, 2, 3, 4}},
        {"write multiple registers past the end", {0x10, 0x01, 0x53, 0x00, 0x02, 0x04, 1, 2, 3, 4}},
        {"mask write register within", {0x16, 0x01, 0x2c, 0x00, 0xff, 0x00, 0x01}},
        {"mask write register past the end", {0x16, 0x01, 0x54, 0x00, 0xff, 0x00, 0x01}},
        {"write and read registers within", {0x17, 0x01, 0x2c, 0x00, 40, 0x01, 0x53, 0x00, 0x01, 0x02, 9, 9}},
        {"write and read, read past the end", {0x17, 0x01, 0x2d, 0x00, 40, 0x01, 0x2c, 0x00, 0x01, 0x02, 9, 9}},
        {"write and read, write past the end", {0x17, 0x01, 0x2c, 0x00, 1, 0x01, 0x54, 0x00, 0x01, 0x02, 9, 9}},
        {"report slave id", {0x11, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes request = frame(c.pdu);
        const int length = static_cast<int>(request.size());
        // mappingException is compared only for frames that pass this earlier check, so a row that
        // fails here belongs in another test.
        ASSERT_EQ(requestException(request.data(), length), 0) << "a frame the reply is given";
        // Taken before the reply, which carries out the writes. The rows share one mapping, but
        // writes change only its values and not its bounds, so their order does not matter.
        const int predicted = mappingException(request.data(), length, mapping.get());
        // An exception answer is also a successful send; -1 would mean that the reply itself
        // failed.
        ASSERT_NE(modbus_reply(ctx.get(), request.data(), length, mapping.get()), -1);
        const Bytes got = answer();
        // Guards the two indexes below: the shortest exception answer is the header, the function
        // code and one exception byte.
        ASSERT_GT(got.size(), static_cast<std::size_t>(kMbapLength + 1));
        // An exception sets the top bit of the function code, so a refused 0x01 comes back as 0x81
        // with the reason in the next byte. A normal answer counts as 0, which is how
        // mappingException says there is none.
        const bool exception = (got[kMbapLength] & 0x80) != 0;
        EXPECT_EQ(exception ? got[kMbapLength + 1] : 0, predicted);
    }
}

// What the hook of the request path records.
struct Told {
    // One entry for each call of the hook, so the size is the number of calls.
    std::vector<Bytes> frames;
};

// The context pointer is the Told that the test put in its AnswerHook. The bytes are copied, so
// they can be looked at after the request path has returned.
void record(void* context, const uint8_t* frame, int length)
{
    static_cast<Told*>(context)->frames.emplace_back(frame, frame + length);
}

// Refuses every write. The request path turns this false into an exception for the master and
// kAnswerPinFailed for its caller.
bool failingWrite(void*, int, int)
{
    return false;
}

// A backend whose pins cannot be driven: the write of coils fails.
const GpioBackend kFailingBackend = {false,   nullptr, nullptr, nullptr, failingWrite, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr};

// Which requests feed the watchdog: the request path tells the hook of
// each normal answer, and the watchdog takes those its rule names.
TEST_F(Reply, OnlyNormalAnswersFeedAndWithWritesOnlyOnlyTheWrites)
{
    // These are numbers of calls rather than flags, so a hook called twice for one answer fails
    // the test too.
    constexpr int kFed = 1;
    constexpr int kNotTold = 0;
    struct Case {
        const char* what;
        Bytes pdu;
        int told;         // the hook is called
        bool feedsReads;  // fed with --failsafe-feed requests
        bool feedsWrites; // fed with --failsafe-feed writes
    };
    // The last rows are refused for different reasons: an address beyond the table (coils 140 to
    // 159 where 149 is the last), a bad value, a zero quantity, missing data and codes that are
    // not served. None of them may count as a sign of a live master.
    const Case cases[] = {
        {"read coils", {0x01, 0x00, 100, 0x00, 8}, kFed, true, false},
        {"read discrete inputs", {0x02, 0x00, 200, 0x00, 8}, kFed, true, false},
        {"read holding registers", {0x03, 0x01, 0x2c, 0x00, 1}, kFed, true, false},
        {"read input registers", {0x04, 0x01, 0x90, 0x00, 1}, kFed, true, false},
        {"report slave id", {0x11}, kFed, true, false},
        {"write single coil", {0x05, 0x00, 100, 0xff, 0x00}, kFed, true, true},
        {"write single register", {0x06, 0x01, 0x2c, 0x00, 0x07}, kFed, true, true},
        {"write multiple coils", {0x0f, 0x00, 100, 0x00, 3, 0x01, 0x05}, kFed, true, true},
        {"write multiple registers", {0x10, 0x01, 0x2c, 0x00, 0x01, 0x02, 0, 7}, kFed, true, true},
        {"mask write register", {0x16, 0x01, 0x2c, 0x00, 0xff, 0x00, 0x01}, kFed, true, true},
        {"write and read registers", {0x17, 0x01, 0x2c, 0x00, 1, 0x01, 0x2c, 0x00, 0x01, 0x02, 9, 9}, kFed, true,
         true},
        {"read coils beyond the table", {0x01, 0x00, 140, 0x00, 20}, kNotTold, false, false},
        {"write single coil beyond the table", {0x05, 0x00, 150, 0xff, 0x00}, kNotTold, false, false},
        {"write single coil of a bad value", {0x05, 0x00, 100, 0x12, 0x34}, kNotTold, false, false},
        {"read coils of quantity 0", {0x01, 0x00, 100, 0x00, 0}, kNotTold, false, false},
        {"write multiple registers without its values", {0x10, 0x01, 0x2c, 0x00, 0x02, 0x04, 0}, kNotTold, false,
         false},
        {"read exception status", {0x07}, kNotTold, false, false},
        {"an exception code as a request", {0x83, 0x00, 0x00, 0x00, 0x01}, kNotTold, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes request = frame(c.pdu);
        // Fresh for each row, so that calls do not add up across rows.
        Told told;
        const AnswerHook hook{record, &told};
        // No pins are passed, so only the answer decides here; a failing pin has its own test
        // below. A refused request also returns something other than -1, because its exception was
        // sent.
        ASSERT_NE(answerRequest(ctx.get(), mapping.get(), request.data(), static_cast<int>(request.size()), nullptr,
                                &hook),
                  -1);
        // Besides the check, this empties the socket, so that the next row does not read this
        // row's answer.
        EXPECT_FALSE(answer().empty());
        ASSERT_EQ(static_cast<int>(told.frames.size()), c.told);
        // Without a call there is no frame to index, and the two feeding columns of such a row are
        // not looked at.
        if (c.told == 0)
            continue;
        // The hook sees the request; the watchdog judges it by its code.
        EXPECT_EQ(told.frames[0][kMbapLength], c.pdu[0]);
        EXPECT_EQ(failsafeFeeds(FailsafeFeed::Requests, told.frames[0][kMbapLength]), c.feedsReads);
        // Code 0x17 both reads and writes, and it counts as a write.
        EXPECT_EQ(failsafeFeeds(FailsafeFeed::Writes, told.frames[0][kMbapLength]), c.feedsWrites);
    }
}

// The request is valid for the tables and fails only when its pin is driven, which shows that the
// hook waits for the pins as well as for the address checks.
TEST_F(Reply, AWriteOfCoilsWhosePinsFailIsNotToldTheHook)
{
    Gpio gpio;
    // Only the write operation is filled in and the others are null, so this backend serves for a
    // coil write and nothing more.
    gpio.backend = &kFailingBackend;
    std::vector<_gpio> gpios = {{12, "O", 0, 0}};
    const Pins pins{gpio, gpios};
    Told told;
    const AnswerHook hook{record, &told};
    // Coil 100 is the table's first: the map's bit 0.
    const Bytes request = frame({0x05, 0x00, 100, 0xff, 0x00});
    // The result differs from -1 because the master did get an answer; the caller can tell a
    // failed pin from a failed connection.
    EXPECT_EQ(answerRequest(ctx.get(), mapping.get(), request.data(), static_cast<int>(request.size()), &pins, &hook),
              kAnswerPinFailed);
    // 0x85 is the request's 0x05 with the exception bit set.
    EXPECT_EQ(answer(), frame({0x85, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE}));
    EXPECT_TRUE(told.frames.empty());
    gpio.backend = nullptr;  // nothing of it to close
}

// Zero seconds leaves the watchdog off. No safe levels are given, as the tests that use this look
// only at time and texts.
Options failsafeOptions(int seconds, FailsafeFeed feed = FailsafeFeed::Requests)
{
    Options options;
    options.failsafe = seconds;
    options.failsafeFeed = feed;
    return options;
}

TEST(FailsafeTime, TheTimeLeftRunsFromTheLastFeedingRequestAndNotWhileTripped)
{
    using std::chrono::seconds;
    // Each call is handed its time, so the test steps through many seconds without sleeping.
    const Clock::time_point start = Clock::now();
    Failsafe failsafe = failsafeConfigure(failsafeOptions(5), {}, start);
    EXPECT_EQ(failsafeTimeLeft(failsafe, start), seconds(5));
    EXPECT_EQ(failsafeTimeLeft(failsafe, start + seconds(2)), seconds(3));
    EXPECT_EQ(failsafeTimeLeft(failsafe, start + seconds(5)), Clock::duration::zero());
    // Past the deadline the time left stays at zero and does not turn negative.
    EXPECT_EQ(failsafeTimeLeft(failsafe, start + seconds(9)), Clock::duration::zero());

    // The result says whether this request ended a trip, so it is false while armed. The feed at 4
    // s moves the deadline from 5 s to 9 s, which leaves 3 s at 6 s.
    EXPECT_FALSE(failsafeFeed(failsafe, MODBUS_FC_READ_COILS, start + seconds(4)));
    EXPECT_EQ(failsafeTimeLeft(failsafe, start + seconds(6)), seconds(3));

    // Tripped, only a feeding request arms it again: the loop waits for
    // the clients alone.
    failsafe.tripped = true;
    // The largest duration stands for no deadline at all.
    EXPECT_EQ(failsafeTimeLeft(failsafe, start + seconds(20)), Clock::duration::max());
    EXPECT_TRUE(failsafeFeed(failsafe, MODBUS_FC_READ_COILS, start + seconds(21)));
    EXPECT_FALSE(failsafe.tripped);
    // The feed at 21 s starts a full time-out that ends at 26 s, so 4 s are left at 22 s.
    EXPECT_EQ(failsafeTimeLeft(failsafe, start + seconds(22)), seconds(4));
    // Fed again while armed is no news.
    EXPECT_FALSE(failsafeFeed(failsafe, MODBUS_FC_READ_COILS, start + seconds(23)));

    const Failsafe off = failsafeConfigure(failsafeOptions(0), {}, start);
    EXPECT_FALSE(failsafeOn(off));
    EXPECT_EQ(failsafeTimeLeft(off, start + seconds(100000)), Clock::duration::max());
}

TEST(FailsafeTime, WithWritesOnlyAReadNeitherFeedsNorEndsATrip)
{
    using std::chrono::seconds;
    const Clock::time_point start = Clock::now();
    Failsafe failsafe = failsafeConfigure(failsafeOptions(5, FailsafeFeed::Writes), {}, start);
    EXPECT_FALSE(failsafeFeed(failsafe, MODBUS_FC_READ_INPUT_REGISTERS, start + seconds(4)));
    // Had the read counted, 5 s would be left; the deadline is still the one set at the start.
    EXPECT_EQ(failsafeTimeLeft(failsafe, start + seconds(4)), seconds(1));
    failsafe.tripped = true;
    EXPECT_FALSE(failsafeFeed(failsafe, MODBUS_FC_READ_COILS, start + seconds(6)));
    EXPECT_TRUE(failsafe.tripped);
    EXPECT_TRUE(failsafeFeed(failsafe, MODBUS_FC_WRITE_MULTIPLE_COILS, start + seconds(7)));
    EXPECT_FALSE(failsafe.tripped);
}

// The trip on the simulated header: three outputs, one of each safe level,
// beside an input and a record of neither direction.
class Trip : public testing::Test {
protected:
    void SetUp() override
    {
        // The simulated header is a file that must exist before gpioOpen is given its path.
        WriteWholeFile(dir.file("gpio.sim"), blankSim());
        ASSERT_TRUE(gpioOpen({GpioKind::Sim, dir.file("gpio.sim")}, gpio));
        // The input table is larger than the others because the watchdog's registers lie beyond
        // the usual table size.
        mapping = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kExtendedInputRegisters);
        ASSERT_NE(mapping, nullptr);
        options.failsafe = 2;
        // Pin 12 is in neither list, so its safe level is the default, low.
        options.safeHigh = {13};
        options.safeHold = {15};
        gpios = {{12, "O", 0, 0}, {13, "O", 1, 0}, {15, "O", 2, 0}, {11, "I", 3, 0}, {16, "N", 4, 0}};
        // Comes last because it takes the finished options and map. The silence is counted from
        // start, so with 2 s the first trip is due at start + 2 s.
        failsafe = failsafeConfigure(options, gpios, start);
    }
    void TearDown() override
    {
        if (mapping != nullptr)
            modbus_mapping_free(mapping);
    }

    // Reads the file anew each time, so it sees what the backend wrote; the character at a pin's
    // index is its level.
    char level(int pin) const { return ReadWholeFile(dir.file("gpio.sim"))[pin]; }

    // Drives the coils as a master's write would.
    void drive(uint8_t c0, uint8_t c1, uint8_t c2)
    {
        mapping->tab_bits[0] = c0;
        mapping->tab_bits[1] = c1;
        mapping->tab_bits[2] = c2;
        // The refresh prints a line for each changed pin; taking it here keeps it out of the
        // output that tripAt checks.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(gpioRefreshOutputs(gpio, gpios, mapping));
        testing::internal::GetCapturedStdout();
    }

    // One check for the trip; what it printed.
    std::string tripAt(Clock::time_point now, bool& tripped, int& changed)
    {
        testing::internal::CaptureStdout();
        const Pins pins{gpio, gpios};
        // True means the pins could be driven; whether a trip took place comes back in tripped,
        // and the number of outputs it moved in changed.
        EXPECT_TRUE(failsafeTripWhenDue(failsafe, pins, mapping, now, tripped, changed));
        return testing::internal::GetCapturedStdout();
    }

    TempDir dir;
    Gpio gpio;
    modbus_mapping_t* mapping = nullptr;
    Options options;
    std::vector<_gpio> gpios;
    // The tests give their times as offsets from this, so none of them waits for a real time-out.
    const Clock::time_point start = Clock::now();
    Failsafe failsafe;
};

TEST_F(Trip, SetsEachOutputToItsSafeLevelAndLeavesHoldPinsAndInputs)
{
    // Pins 12 and 13 start opposite to their safe levels, so a trip has to move both.
    drive(1, 0, 1);
    mapping->tab_bits[4] = 1;  // the record of neither direction: never driven
    mapping->tab_input_bits[3] = 1;
    ASSERT_EQ(level(12), '1');
    ASSERT_EQ(level(15), '1');

    // Preset to values the first check must not leave, so a call that forgot to set them would be
    // noticed.
    bool tripped = true;
    int changed = -1;
    EXPECT_EQ(tripAt(start + std::chrono::milliseconds(1999), tripped, changed), "");
    EXPECT_FALSE(tripped);
    EXPECT_EQ(level(12), '1');

    // The deadline itself counts as expired: 1999 ms did not trip, 2000 ms does.
    const std::string out = tripAt(start + std::chrono::seconds(2), tripped, changed);
    EXPECT_TRUE(tripped);
    // Pins 12 and 13 moved; the held pin 15 is not counted.
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(out, "Output pin 12 change to 0 (bit 0)\nOutput pin 13 change to 1 (bit 1)\n");
    EXPECT_EQ(mapping->tab_bits[0], 0);
    EXPECT_EQ(mapping->tab_bits[1], 1);
    EXPECT_EQ(mapping->tab_bits[2], 1);  // held
    EXPECT_EQ(mapping->tab_bits[4], 1);
    EXPECT_EQ(mapping->tab_input_bits[3], 1);
    EXPECT_EQ(level(12), '0');
    EXPECT_EQ(level(13), '1');
    EXPECT_EQ(level(15), '1');
    // Coil 4 is 1, yet pin 16 stays low because its record is not an output.
    EXPECT_EQ(level(16), '0');
    // The registers are already up to date when the call that trips returns, with no separate
    // publishing step.
    EXPECT_EQ(mapping->tab_input_registers[kFailsafeStateRegister], 1);
    EXPECT_EQ(mapping->tab_input_registers[kFailsafeTripsLowRegister], 1);
    EXPECT_EQ(failsafeTripLine(failsafe, changed), "Fail-safe: no request for 2 s, 2 outputs set safe");

    // Tripped, it does not trip again however long the silence.
    EXPECT_EQ(tripAt(start + std::chrono::seconds(60), tripped, changed), "");
    // The flag reports a trip made by this very call, not the state, which is still tripped.
    EXPECT_FALSE(tripped);
    EXPECT_EQ(failsafe.trips, 1u);
}

TEST_F(Trip, OutputsAlreadySafeAreNotDrivenAgainAndACoilWriteAfterTheTripDrives)
{
    drive(0, 1, 0);
    bool tripped = false;
    int changed = -1;
    EXPECT_EQ(tripAt(start + std::chrono::seconds(3), tripped, changed), "");
    // A trip is a matter of time alone, so it counts even when no pin has to move.
    EXPECT_TRUE(tripped);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(failsafeTripLine(failsafe, changed), "Fail-safe: no request for 2 s, 0 outputs set safe");

    const Clock::time_point fed = start + std::chrono::seconds(10);
    EXPECT_TRUE(failsafeFeed(failsafe, MODBUS_FC_WRITE_SINGLE_COIL, fed));
    // Counted from the check that tripped, at 3 s, and not from the deadline at 2 s or the last
    // request: 10 - 3 = 7.
    EXPECT_EQ(failsafeFedLine(failsafe, fed), "Fail-safe: fed again after 7 s");
    // Feeding only arms the watchdog again; the pins move when the coils are next refreshed.
    drive(1, 0, 0);
    EXPECT_EQ(level(12), '1');
    EXPECT_EQ(level(13), '0');

    // The second trip counts on from the first.
    EXPECT_NE(tripAt(fed + std::chrono::seconds(2), tripped, changed), "");
    // Two seconds after the feed, so the new silence is measured from there and not from the
    // start.
    EXPECT_TRUE(tripped);
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(failsafe.trips, 2u);
    EXPECT_EQ(level(12), '0');
    EXPECT_EQ(level(13), '1');
}

TEST_F(Trip, StartCoilsAreTheSafeLevelsWithHoldPinsAtZero)
{
    std::fill(mapping->tab_bits, mapping->tab_bits + 5, 0);
    // The function is given no Gpio, so it changes coils only and a refresh has to carry them to
    // the pins. Of the five zeroed coils only pin 13's becomes 1, hence the result.
    EXPECT_EQ(failsafeSetSafeCoils(failsafe, gpios, mapping), 1);
    EXPECT_EQ(mapping->tab_bits[0], 0);
    EXPECT_EQ(mapping->tab_bits[1], 1);
    EXPECT_EQ(mapping->tab_bits[2], 0);
    EXPECT_EQ(mapping->tab_bits[3], 0);
    EXPECT_EQ(mapping->tab_bits[4], 0);
}

TEST(FailsafeRegisters, StateAndTripCountHighWordFirstBeyondTheCounts)
{
    std::unique_ptr<modbus_mapping_t, MappingFree> mapping{
        modbus_mapping_new(kTableSize, kTableSize, kTableSize, kExtendedInputRegisters)};
    ASSERT_TRUE(mapping);
    // Filled in by hand, so that the count can start at a chosen value without that many trips.
    Failsafe failsafe;
    failsafe.timeout = std::chrono::seconds(1);
    failsafe.trips = 0x0001e240;  // 123456
    failsafe.tripped = true;
    failsafePublish(failsafe, mapping.get());
    const uint16_t* registers = mapping->tab_input_registers;
    EXPECT_EQ(registers[2000], 1);
    // The count is split into 16-bit words: 1 * 65536 + 0xe240 (57920) = 123456.
    EXPECT_EQ(registers[2001], 0x0001);
    EXPECT_EQ(registers[2002], 0xe240);
    EXPECT_EQ(registers[1999], 0) << "the last count's low word is not the watchdog's";

    // The state returns to 0 while the count stays, and the largest 32-bit count still fills both
    // words without touching the state.
    failsafe.tripped = false;
    failsafe.trips = 0xffffffffu;
    failsafePublish(failsafe, mapping.get());
    EXPECT_EQ(registers[2000], 0);
    EXPECT_EQ(registers[2001], 0xffff);
    EXPECT_EQ(registers[2002], 0xffff);

    // A table of the bit tables' size has no room for them: left alone.
    std::unique_ptr<modbus_mapping_t, MappingFree> small{
        modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize)};
    ASSERT_TRUE(small);
    // Here registers 2000 to 2002 would lie outside the allocated table, so publishing has to
    // check the size before it writes.
    failsafePublish(failsafe, small.get());
    EXPECT_EQ(small->tab_input_registers[kTableSize - 1], 0);
}

TEST(FailsafeTexts, TheLinesNameWhatFeedsItAndTheStatusALocalTime)
{
    Failsafe failsafe = failsafeConfigure(failsafeOptions(30, FailsafeFeed::Writes), {}, Clock::now());
    // One output takes the singular, and the rule for feeding chooses "write" over "request".
    EXPECT_EQ(failsafeTripLine(failsafe, 1), "Fail-safe: no write for 30 s, 1 output set safe");
    std::tm noon{};
    noon.tm_year = 124;
    noon.tm_mon = 2;
    noon.tm_mday = 1;
    noon.tm_hour = 12;
    noon.tm_min = 34;
    noon.tm_sec = 56;
    // Lets mktime work out whether daylight saving applies. A fixed 0 could shift the hour in a
    // zone where it is in force, and the status, being local time, would no longer read 12.
    noon.tm_isdst = -1;
    // The status needs a wall-clock time of its own, because the steady clock used for the
    // time-out cannot be turned into a time of day.
    failsafe.trippedAtWall = std::mktime(&noon);
    EXPECT_EQ(failsafeStatus(failsafe), "fail-safe: outputs safe since 12:34:56");
}

}  // namespace
