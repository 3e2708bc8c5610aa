#include "generalfce.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

typedef std::array<int, 95> StateArray;
typedef std::map<int, int> Entries; // index -> value; every other index is 0

class StateFiles : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir.file(name); }

    // Whole files appear at once, as the other process's writes would.
    void put(const std::string& name, const std::string& bytes) const
    {
        std::string temporary = path(name + ".new");
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            ASSERT_TRUE(out.good());
        }
        ASSERT_EQ(std::rename(temporary.c_str(), path(name).c_str()), 0);
    }

    std::string contents(const std::string& name) const { return ReadWholeFile(path(name)); }

    bool exists(const std::string& name) const
    {
        struct stat st;
        return stat(path(name).c_str(), &st) == 0;
    }

    TempDir dir;
};

StateArray filled(const Entries& entries)
{
    StateArray values{};
    for (const auto& entry : entries)
        values[static_cast<std::size_t>(entry.first)] = entry.second;
    return values;
}

Entries range(int first, int last, int step, int value)
{
    Entries entries;
    for (int i = first; i <= last; i += step)
        entries[i] = value;
    return entries;
}

Entries merged(Entries a, const Entries& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

std::size_t occurrences(const std::string& text, const std::string& word)
{
    std::size_t count = 0;
    for (std::string::size_type at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

struct GetIOCall {
    bool result = false;
    std::chrono::steady_clock::duration elapsed{};
};

// Runs getIO on this thread while another sets the stop flag stopAfter
// past the start of the measured interval; the flag also keeps a faulty
// wait from hanging the test. The interval starts before the stopper
// exists, so the stop can never come sooner than stopAfter into it.
GetIOCall callGetIO(StateArray& last, StateArray& report, const std::string& inputs, const std::string& clicks,
                    const std::string& outputs, bool stopAtStart, std::chrono::milliseconds stopAfter = 5s)
{
    bool stop = stopAtStart;
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;
    GetIOCall call;
    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!returned.wait_until(lock, start + stopAfter, [&] { return done; }))
            std::atomic_ref<bool>(stop).store(true);
    });

    call.result = getIO(&stop, last.data(), report.data(), inputs, clicks, outputs);
    call.elapsed = std::chrono::steady_clock::now() - start;
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    returned.notify_one();
    stopper.join();
    return call;
}

const char* const missing = nullptr;

struct GetIOCase {
    const char* what;
    const char* inputs; // file contents; missing for no file
    std::string clicks;
    const char* outputs;
    Entries lastBefore;
    Entries reportBefore;
    bool stopAtStart;
    bool result;
    Entries lastAfter;
    Entries reportAfter;
};

TEST_F(StateFiles, GetIOComparesAndHandsOver)
{
    const Entries counters3to8OfInput1 = range(30, 80, 10, 9);
    const Entries reported3to8OfInput1 = range(30, 80, 10, 4);
    const GetIOCase cases[] = {
        {"input differs", "IN1 1\n@\n", "", missing, {}, {}, false, true, {{0, 1}}, {{0, 1}}},
        {"counters rise; counters the line lacks stay", missing, "CLICK1 5 7\n@\n", missing,
         merged({{10, 3}, {20, 7}}, counters3to8OfInput1), reported3to8OfInput1, false, true,
         merged({{10, 5}, {20, 7}}, counters3to8OfInput1), merged({{10, 2}, {20, 0}}, reported3to8OfInput1)},
        {"16-bit counter wraps", missing, "CLICK3 4\n@\n", missing, {{12, 65530}}, {}, false, true, {{12, 4}},
         {{12, 10}}},
        {"output differs", missing, "", "OUT1 1\nOUT3 2\n@\n", {}, {}, false, true, {{90, 1}, {92, 2}},
         {{90, 1}, {92, 2}}},
        {"without end marker no change, values still handed over", "IN1 1\n", "", missing, {}, {}, true, false,
         {{0, 1}}, {{0, 1}}},
        {"marker line '@ neco' is no end marker", "IN1 1\n@ neco\n", "", missing, {}, {}, true, false, {{0, 1}},
         {{0, 1}}},
        {"nothing differs; a missing file hands over zeros", "IN2 4\n@\n", "CLICK1 6\n@\n", missing,
         {{1, 4}, {10, 6}, {91, 3}}, {{1, 8}, {10, 2}, {91, 3}}, true, false, {{1, 4}, {10, 6}}, {{1, 4}, {10, 0}}},
        {"missing files leave counters alone", missing, "", missing, {{0, 3}, {10, 6}, {90, 2}}, {{10, 9}}, true,
         false, {{10, 6}}, {{10, 9}}},
        {"numbers read as by strtol; empty values not compared", "IN1  -7x\nIN2 abc\nIN3\nIN4 +12\n@\n", "",
         missing, {{2, 5}}, {}, false, true, {{0, -7}, {3, 12}}, {{0, -7}, {3, 12}}},
        {"other names are not used", "IN11 5\nX 1\nIN1 0\n@\n", "", "OUT6 1\n@\n", {}, {}, true, false, {}, {}},
        {"runs of spaces; at most eight counters", missing, "CLICK2   1   2 \nCLICK10 1 2 3 4 5 6 7 8 9\n@\n",
         missing, {}, {}, false, true,
         {{11, 1}, {21, 2}, {19, 1}, {29, 2}, {39, 3}, {49, 4}, {59, 5}, {69, 6}, {79, 7}, {89, 8}},
         {{11, 1}, {21, 2}, {19, 1}, {29, 2}, {39, 3}, {49, 4}, {59, 5}, {69, 6}, {79, 7}, {89, 8}}},
        {"only 99 characters of a click line", missing, "CLICK1 "s + std::string(95, ' ') + "1234567\n@\n", missing,
         {}, {}, false, true, {{10, 1234}}, {{10, 1234}}},
    };
    for (const GetIOCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path("inputs"));
        std::filesystem::remove(path("clicks"));
        std::filesystem::remove(path("outputs"));
        if (c.inputs)
            put("inputs", c.inputs);
        if (!c.clicks.empty())
            put("clicks", c.clicks);
        if (c.outputs)
            put("outputs", c.outputs);
        StateArray last = filled(c.lastBefore);
        StateArray report = filled(c.reportBefore);

        GetIOCall call = callGetIO(last, report, path("inputs"), path("clicks"), path("outputs"), c.stopAtStart);

        EXPECT_EQ(call.result, c.result);
        EXPECT_EQ(last, filled(c.lastAfter));
        EXPECT_EQ(report, filled(c.reportAfter));
    }
}

TEST_F(StateFiles, GetIOWaitsForTheOtherThreadsChange)
{
    put("inputs", "IN1 1\n@\n");
    put("clicks", "CLICK1 10\n@\n");
    StateArray last = filled({{0, 1}, {10, 10}});
    StateArray report{};

    std::atomic<bool> returned(false);
    GetIOCall call;
    std::chrono::steady_clock::time_point returnedAt;
    // Taken before the waiter exists: the change comes at least 100 ms
    // after it, however late the waiter itself gets going.
    const auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] {
        call = callGetIO(last, report, path("inputs"), path("clicks"), "", false);
        returnedAt = std::chrono::steady_clock::now();
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned) << "returned while nothing had changed";
    put("clicks", "CLICK1 13\n@\n");
    waiter.join();

    EXPECT_TRUE(call.result);
    EXPECT_GE(returnedAt - start, 100ms);
    EXPECT_EQ(last, filled({{0, 1}, {10, 13}}));
    EXPECT_EQ(report, filled({{0, 1}, {10, 3}}));
}

TEST_F(StateFiles, StopFlagEndsTheWait)
{
    StateArray last = filled({{0, 4}, {10, 5}, {94, 1}});
    StateArray report = filled({{10, 7}});

    GetIOCall call = callGetIO(last, report, "", "", "", false, 100ms);

    EXPECT_FALSE(call.result);
    EXPECT_GE(call.elapsed, 100ms);
    EXPECT_LT(call.elapsed, 4s);
    EXPECT_EQ(last, filled({{10, 5}}));
    EXPECT_EQ(report, filled({{10, 7}}));
}

TEST_F(StateFiles, GetIOPollsEveryTenMilliseconds)
{
    // A bad line makes every read of the file print a message, one per poll.
    put("bad", "\0\n"s);
    StateArray last{};
    StateArray report{};

    testing::internal::CaptureStdout();
    GetIOCall once = callGetIO(last, report, path("bad"), path("bad"), path("bad"), true);
    std::string printedOnce = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(once.result);
    EXPECT_EQ(occurrences(printedOnce, "Chybny konfiguracni soubor"), 3u) << "stop already set: exactly one poll";

    testing::internal::CaptureStdout();
    GetIOCall waited = callGetIO(last, report, path("bad"), "", "", false, 200ms);
    std::size_t polls = occurrences(testing::internal::GetCapturedStdout(), "Chybny konfiguracni soubor");
    EXPECT_FALSE(waited.result);
    EXPECT_GE(polls, 2u);
    EXPECT_LE(polls, static_cast<std::size_t>(waited.elapsed / 10ms) + 1) << "polls without sleeping";
}

TEST_F(StateFiles, SetOutWritesTheWholeFile)
{
    struct Case {
        int values[5];
        const char* expected;
    };
    const Case cases[] = {
        {{1, 0, 2, 7, -1}, "OUT1 1\nOUT2 0\nOUT3 2\nOUT4 0\nOUT5 0\n@\n"},
        {{2, 2, 1, 1, 0}, "OUT1 2\nOUT2 2\nOUT3 1\nOUT4 1\nOUT5 0\n@\n"},
    };
    put("outputs", "OUT1 1\nOUT2 1\nOUT3 1\nOUT4 1\nOUT5 1\nIN1 1\nIN2 2\n@\n");
    for (const Case& c : cases) {
        const int* v = c.values;
        EXPECT_TRUE(setOut(v[0], v[1], v[2], v[3], v[4], path("outputs")));
        EXPECT_EQ(contents("outputs"), c.expected);
    }
}

TEST_F(StateFiles, SetOutReportsFailure)
{
    EXPECT_FALSE(setOut(1, 1, 1, 1, 1, ""));
    EXPECT_FALSE(setOut(1, 1, ""));
    EXPECT_FALSE(setOut(1, 1, 1, 1, 1, path("missing/outputs")));
    // The write itself fails: the device is full.
    EXPECT_FALSE(setOut(1, 1, 1, 1, 1, "/dev/full"));
}

struct SetOneCase {
    const char* what;
    const char* before; // missing for no file
    int output;
    int value;
    bool result;
    const char* after; // missing for no file
    std::size_t openMessages;
};

TEST_F(StateFiles, SetOutChangesOneOutput)
{
    const char* full = "OUT1 1\nOUT2 0\nOUT3 0\nOUT4 0\nOUT5 2\n@\n";
    const SetOneCase cases[] = {
        {"one output changes", full, 3, 1, true, "OUT1 1\nOUT2 0\nOUT3 1\nOUT4 0\nOUT5 2\n@\n", 0},
        {"others written back as read", "OUT2 5\n@\n", 3, 1, true, "OUT1 0\nOUT2 5\nOUT3 1\nOUT4 0\nOUT5 0\n@\n", 0},
        {"missing outputs are 0", "OUT2 0\n@\n", 2, 1, true, "OUT1 0\nOUT2 1\nOUT3 0\nOUT4 0\nOUT5 0\n@\n", 0},
        {"value encoded", full, 1, 7, true, "OUT1 0\nOUT2 0\nOUT3 0\nOUT4 0\nOUT5 2\n@\n", 0},
        {"value 2 kept", full, 4, 2, true, "OUT1 1\nOUT2 0\nOUT3 0\nOUT4 2\nOUT5 2\n@\n", 0},
        {"other lines dropped", "IN1 1\nOUT1 1\n@\nX y\n", 5, 1, true, "OUT1 1\nOUT2 0\nOUT3 0\nOUT4 0\nOUT5 1\n@\n",
         0},
        {"no end marker", "OUT1 1\nOUT2 1\n", 3, 1, false, "OUT1 1\nOUT2 1\n", 0},
        {"'@ neco' is no end marker", "OUT1 1\n@ neco\n", 3, 1, false, "OUT1 1\n@ neco\n", 0},
        {"missing file is not created", missing, 3, 1, false, missing, 3},
        {"output 0 rejected", full, 0, 1, false, full, 0},
        {"output 6 rejected", full, 6, 1, false, full, 0},
        {"output 0 on a missing file reads nothing", missing, 0, 1, false, missing, 0},
    };
    for (const SetOneCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path("outputs"));
        if (c.before)
            put("outputs", c.before);

        testing::internal::CaptureStdout();
        EXPECT_EQ(setOut(c.output, c.value, path("outputs")), c.result);
        std::string printed = testing::internal::GetCapturedStdout();

        EXPECT_EQ(occurrences(printed, "Nelze otevrit konfiguracni soubor\n"), c.openMessages);
        if (c.after)
            EXPECT_EQ(contents("outputs"), c.after);
        else
            EXPECT_FALSE(exists("outputs"));
    }
}

TEST_F(StateFiles, GetIOReadsWhatSetOutWrote)
{
    ASSERT_TRUE(setOut(1, 0, 2, 0, 0, path("outputs")));
    ASSERT_TRUE(setOut(4, 1, path("outputs")));
    StateArray last{};
    StateArray report{};

    GetIOCall call = callGetIO(last, report, "", "", path("outputs"), false);

    EXPECT_TRUE(call.result);
    EXPECT_EQ(last, filled({{90, 1}, {92, 2}, {93, 1}}));
    EXPECT_EQ(report, last);
}

} // namespace
