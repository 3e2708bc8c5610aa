// The chardev backend's lines requested together and its edge events, on a
// gpio-sim chip of the GPIO guest, through the backend's own table: what
// the bridge's refresh and counted inputs rely on, tried where only a real
// kernel can answer. The program pulls the lines itself, through the
// chip's sysfs files, so that it knows the edges it made and when.
//
//   pinbridge_vm_lines CHIP SYSFS_DIR
//
// CHIP is the chip's device (/dev/gpiochipN), of at least 80 lines, none
// held; SYSFS_DIR its device's directory, holding sim_gpioN/pull and
// value. Prints "ok   lines: CASE" or "FAIL lines: CASE: why" per case and
// "     lines: ..." for what was measured. Exit status 1 when a case
// failed, 64 for bad usage.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gpiod.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gpio_backend.h"
#include "gpio_chardev.h"

namespace {

constexpr int kLines = 80;
// The v1 interface's queue of a line's events in the kernel.
constexpr int kKernelQueue = 16;

std::string chipPath;
std::string sysfsDir;
int failures = 0;

using Clock = std::chrono::steady_clock;

void report(const char* name, const std::string& why)
{
    if (why.empty()) {
        std::printf("ok   lines: %s\n", name);
    } else {
        std::printf("FAIL lines: %s: %s\n", name, why.c_str());
        ++failures;
    }
    std::fflush(stdout);
}

// The pull files of the chip's lines, open for the whole run: an edge is
// one write.
std::vector<int> pulls;

bool pull(int offset, bool up)
{
    const char* text = up ? "pull-up" : "pull-down";
    return pwrite(pulls[offset], text, std::strlen(text), 0) == static_cast<ssize_t>(std::strlen(text));
}

int levelOf(int offset)
{
    const std::string path = sysfsDir + "/sim_gpio" + std::to_string(offset) + "/value";
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return -1;
    int level = -1;
    if (std::fscanf(file, "%d", &level) != 1)
        level = -1;
    std::fclose(file);
    return level;
}

// One context of the backend on the chip, closed on the way out of a case.
struct Backend {
    Backend()
    {
        std::string absence;
        if (kChardevBackend.open(chipPath, &context, absence) != GpioOpened::Yes)
            context = nullptr;
    }
    ~Backend()
    {
        if (context != nullptr)
            kChardevBackend.close(context);
    }
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;
    void* context = nullptr;
};

// What the backend says on standard error while a call runs, caught.
struct Stderr {
    Stderr()
    {
        std::fflush(stderr);
        saved = dup(2);
        std::FILE* caught = std::tmpfile();
        if (caught != nullptr) {
            file = caught;
            dup2(fileno(caught), 2);
        }
    }
    std::string text()
    {
        std::fflush(stderr);
        std::string said;
        if (file == nullptr)
            return said;
        std::rewind(file);
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, file) != nullptr)
            said += buffer;
        return said;
    }
    ~Stderr()
    {
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        if (file != nullptr)
            std::fclose(file);
    }
    int saved = -1;
    std::FILE* file = nullptr;
};

// "1 5 7" for a list of numbers.
void addNumber(std::string& list, long number)
{
    if (!list.empty())
        list += ' ';
    list += std::to_string(number);
}

// The lines of the chip anybody holds, as the kernel says.
std::string heldLines()
{
    std::string held;
    gpiod_chip* chip = gpiod_chip_open(chipPath.c_str());
    if (chip == nullptr)
        return "cannot open " + chipPath;
    for (unsigned offset = 0; offset < gpiod_chip_num_lines(chip); ++offset) {
        gpiod_line* line = gpiod_chip_get_line(chip, offset);
        if (line != nullptr && gpiod_line_update(line) == 0 && gpiod_line_is_used(line))
            addNumber(held, offset);
    }
    gpiod_chip_close(chip);
    return held;
}

bool pullAll(bool (*up)(int))
{
    for (int offset = 0; offset < kLines; ++offset)
        if (!pull(offset, up(offset)))
            return false;
    return true;
}

// --- lines requested together ------------------------------------------------

// Inputs 0 to 69 (more than one request holds), outputs 70 to 78, and 79
// set to input then output, as a map listing it twice.
constexpr int kInputs = 70;

bool setModes(void* context)
{
    for (int pin = 0; pin < kInputs; ++pin)
        if (!kChardevBackend.setMode(context, pin, kModeInput))
            return false;
    for (int pin = kInputs; pin < kLines - 1; ++pin)
        if (!kChardevBackend.setMode(context, pin, kModeOutput))
            return false;
    return kChardevBackend.setMode(context, kLines - 1, kModeInput)
           && kChardevBackend.setMode(context, kLines - 1, kModeOutput);
}

std::string levelsDiffer(const std::vector<int>& got, bool (*up)(int))
{
    for (int pin = 0; pin < kInputs; ++pin)
        if (got[pin] != (up(pin) ? 1 : 0))
            return "line " + std::to_string(pin) + " reads " + std::to_string(got[pin]) + ", pulled "
                   + (up(pin) ? "up" : "down");
    return "";
}

std::string bulkReads()
{
    Backend backend;
    if (backend.context == nullptr || !setModes(backend.context))
        return "cannot set the modes";
    if (!heldLines().empty())
        return "lines held before the commit: " + heldLines();
    if (!kChardevBackend.commitModes(backend.context))
        return "the commit failed";
    std::vector<int> pins(kInputs);
    for (int pin = 0; pin < kInputs; ++pin)
        pins[pin] = pin;
    std::vector<int> levels(kInputs, -1);
    // Two patterns, each the other's opposite, so that a line read from the
    // wrong place in its request is wrong in one of them.
    bool (*const patterns[])(int) = {[](int line) { return line % 3 == 0; },
                                     [](int line) { return line % 3 != 0; }};
    for (bool (*const up)(int) : patterns) {
        if (!pullAll(up))
            return "cannot pull the lines";
        if (!kChardevBackend.readMany(backend.context, pins.data(), levels.data(), kInputs))
            return "readMany failed";
        std::string why = levelsDiffer(levels, up);
        if (!why.empty())
            return "readMany: " + why;
        // One at a time, as read: a line of the first request other than its
        // first, and one of the second.
        for (const int pin : {1, 2, 40, 64, 66, 69}) {
            const int level = kChardevBackend.read(backend.context, pin);
            if (level != (up(pin) ? 1 : 0))
                return "read of line " + std::to_string(pin) + " gives " + std::to_string(level);
        }
    }
    const std::string held = heldLines();
    std::string every;
    for (int pin = 0; pin < kLines; ++pin)
        addNumber(every, pin);
    if (held != every)
        return "held after the commit: " + held;
    return "";
}

std::string highOutputs()
{
    std::string high;
    for (int line = kInputs; line < kLines; ++line)
        if (levelOf(line) == 1)
            addNumber(high, line);
    return high;
}

std::string bulkWrites()
{
    // Pulled up, so that a line the backend does not drive low shows.
    if (!pullAll([](int) { return true; }))
        return "cannot pull the lines";
    Backend backend;
    if (backend.context == nullptr || !setModes(backend.context) || !kChardevBackend.commitModes(backend.context))
        return "cannot set and commit the modes";
    if (!highOutputs().empty())
        return "outputs start high: " + highOutputs();
    struct Step {
        std::vector<int> pins;
        std::vector<int> values;
        const char* high;  // every output high after the step
    };
    const Step steps[] = {
        {{70, 72}, {1, 1}, "70 72"},
        {{71}, {1}, "70 71 72"},  // the others keep their levels
        {{70, 79}, {0, 5}, "71 72 79"},  // any value but 0 is high
        {{72, 71, 72}, {0, 0, 1}, "72 79"},  // the last value of a pin wins
    };
    for (const Step& step : steps) {
        if (!kChardevBackend.writeMany(backend.context, step.pins.data(), step.values.data(),
                                       static_cast<int>(step.pins.size())))
            return "writeMany failed";
        if (highOutputs() != step.high)
            return "high outputs " + highOutputs() + ", not " + step.high;
    }
    if (!kChardevBackend.write(backend.context, 79, 0) || highOutputs() != "72")
        return "write of line 79 to 0 leaves " + highOutputs() + " high, not 72";
    // An output reads back as it is driven.
    if (kChardevBackend.read(backend.context, 72) != 1 || kChardevBackend.read(backend.context, 71) != 0)
        return "outputs 72 and 71 do not read back as 1 and 0";
    return "";
}

// A line taken between its setMode and the commit ends the commit, named
// as a line held elsewhere is at setMode; and what the failed commit got
// is given back at close.
std::string heldAtCommit()
{
    std::string said;
    {
        Backend late;
        if (late.context == nullptr || !setModes(late.context))
            return "cannot set the modes";
        Backend first;
        if (first.context == nullptr || !kChardevBackend.setMode(first.context, 66, kModeInput)
            || !kChardevBackend.commitModes(first.context))
            return "the first context cannot take line 66";
        Stderr caught;
        if (kChardevBackend.commitModes(late.context))
            return "the commit succeeds with line 66 held";
        said = caught.text();
    }
    const std::string expected = "pin 66 (line 66 of ";
    if (said.find(expected) == std::string::npos || said.find("is held by another consumer, 'pinbridge'") == std::string::npos)
        return "it said: " + said;
    if (!heldLines().empty())
        return "held after both closed: " + heldLines();
    return "";
}

// --- edges ---------------------------------------------------------------------

struct Watched {
    int pin;
    EdgeKinds kinds;
    int fd = -1;
};

std::vector<EdgeEvent> takeEdges(void* context, int pin, std::string& why)
{
    std::vector<EdgeEvent> all;
    EdgeEvent events[64];
    for (;;) {
        const int count = kChardevBackend.readEdges(context, pin, events, 64);
        if (count < 0) {
            why = "readEdges of line " + std::to_string(pin) + " failed";
            return all;
        }
        if (count == 0)
            return all;
        all.insert(all.end(), events, events + count);
    }
}

std::string kindsOf(const std::vector<EdgeEvent>& events)
{
    std::string kinds;
    for (const EdgeEvent& event : events)
        kinds += event.rising ? 'R' : 'F';
    return kinds;
}

// The irq simulator delivers an edge from a work item: the events of a
// pull are waited for, not assumed.
void settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string edgeKinds()
{
    if (!pullAll([](int) { return false; }))
        return "cannot pull the lines";
    Backend backend;
    Watched watched[] = {{0, EdgeKinds::Rising}, {1, EdgeKinds::Falling}, {2, EdgeKinds::Both}};
    if (backend.context == nullptr)
        return "cannot open the chip";
    for (int pin = 0; pin < 4; ++pin)
        if (!kChardevBackend.setMode(backend.context, pin, kModeInput))
            return "cannot set the modes";
    for (Watched& line : watched) {
        line.fd = kChardevBackend.watchEdges(backend.context, line.pin, line.kinds);
        if (line.fd < 0)
            return "watchEdges of line " + std::to_string(line.pin) + " failed";
        const int flags = fcntl(line.fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC) == 0)
            return "the events' descriptor of line " + std::to_string(line.pin) + " is not close-on-exec";
    }
    if (!kChardevBackend.commitModes(backend.context))
        return "the commit failed";
    // Apart, so that each edge is its own interrupt: the bursts are
    // another case's.
    const auto apart = std::chrono::milliseconds(2);
    constexpr int kPulses = 5;
    for (int pulse = 0; pulse < kPulses; ++pulse) {
        for (int line = 0; line < 4; ++line)
            if (!pull(line, true))
                return "cannot pull the lines";
        std::this_thread::sleep_for(apart);
        for (int line = 0; line < 4; ++line)
            pull(line, false);
        std::this_thread::sleep_for(apart);
    }
    // The last pulse is left high, so that the levels of the watched lines
    // read as the pulls, alongside the plain input 3.
    for (int line = 0; line < 4; ++line)
        pull(line, true);
    settle();
    const int pins[] = {0, 1, 2, 3};
    int levels[4] = {};
    if (!kChardevBackend.readMany(backend.context, pins, levels, 4))
        return "readMany failed";
    for (int line = 0; line < 4; ++line)
        if (levels[line] != 1)
            return "line " + std::to_string(line) + " reads " + std::to_string(levels[line]) + ", pulled up";
    for (const Watched& line : watched) {
        pollfd ready = {line.fd, POLLIN, 0};
        if (poll(&ready, 1, 0) != 1)
            return "the descriptor of line " + std::to_string(line.pin) + " is not readable with events waiting";
    }
    const char* expected[] = {"RRRRRR", "FFFFF", "RFRFRFRFRFR"};
    long long last = 0;
    for (int i = 0; i < 3; ++i) {
        std::string why;
        const std::vector<EdgeEvent> events = takeEdges(backend.context, watched[i].pin, why);
        if (!why.empty())
            return why;
        if (kindsOf(events) != expected[i])
            return "line " + std::to_string(i) + " gives " + kindsOf(events) + ", not " + expected[i];
        for (std::size_t e = 1; e < events.size(); ++e)
            if (events[e].timestampNs < events[e - 1].timestampNs)
                return "the timestamps of line " + std::to_string(i) + " go back";
        if (events.back().timestampNs > last)
            last = events.back().timestampNs;
    }
    // The kernel's monotonic clock of the events: within the last seconds.
    const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    if (last > now || now - last > 10'000'000'000LL)
        return "the last event's timestamp " + std::to_string(last) + " is not of the monotonic clock, now "
               + std::to_string(now);
    // A plain input and an output have no edges to watch.
    Stderr caught;
    if (kChardevBackend.readEdges(backend.context, 3, nullptr, 0) != -1)
        return "readEdges of the plain input 3 does not refuse";
    return "";
}

// Pulses too short for two reads of the level to see: only the events do.
std::string shortPulses()
{
    if (!pullAll([](int) { return false; }))
        return "cannot pull the lines";
    Backend backend;
    if (backend.context == nullptr || !kChardevBackend.setMode(backend.context, 5, kModeInput)
        || kChardevBackend.watchEdges(backend.context, 5, EdgeKinds::Rising) < 0
        || !kChardevBackend.commitModes(backend.context))
        return "cannot watch line 5";
    for (const int millis : {5, 0}) {
        pull(5, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(millis));
        pull(5, false);
        settle();
        if (kChardevBackend.read(backend.context, 5) != 0)
            return "line 5 is not low again";
        std::string why;
        const std::vector<EdgeEvent> events = takeEdges(backend.context, 5, why);
        if (events.size() != 1 || !events[0].rising)
            return "a pulse of " + std::to_string(millis) + " ms gives " + kindsOf(events) + ", not R";
    }
    return "";
}

// Edges made as fast as the pull file takes them, none read until the
// burst is over: what reaches the reader, and whether the loss shows.
void burst()
{
    Backend backend;
    pull(6, false);
    if (backend.context == nullptr || !kChardevBackend.setMode(backend.context, 6, kModeInput)
        || kChardevBackend.watchEdges(backend.context, 6, EdgeKinds::Both) < 0
        || !kChardevBackend.commitModes(backend.context)) {
        report("a burst of edges", "cannot watch line 6");
        return;
    }
    constexpr int kEdges = 400;
    for (int edge = 0; edge < kEdges; ++edge)
        pull(6, edge % 2 == 0);
    settle();
    std::string why;
    const std::vector<EdgeEvent> events = takeEdges(backend.context, 6, why);
    int repeats = 0;
    for (std::size_t e = 1; e < events.size(); ++e)
        repeats += events[e].rising == events[e - 1].rising ? 1 : 0;
    std::printf("     lines: a burst of %d edges, none read meanwhile: %zu events arrive (the queue holds %d), "
                "%d of them of the same kind as the one before\n",
                kEdges, events.size(), kKernelQueue, repeats);
    // The queue is bounded; once read, it takes the edges that come after.
    pull(6, true);
    settle();
    const std::vector<EdgeEvent> after = takeEdges(backend.context, 6, why);
    std::string bad;
    if (events.empty() || events.size() > kKernelQueue)
        bad = std::to_string(events.size()) + " events, not 1 to " + std::to_string(kKernelQueue);
    else if (after.size() != 1 || !after[0].rising)
        bad = "the edge after the burst gives " + kindsOf(after) + ", not R";
    report("a burst of edges fills at most the line's queue, and later edges still come", bad);
}

// Edges at a steady rate from another thread while this one reads them as
// they come: the rates at which every edge is counted.
void rates()
{
    Backend backend;
    pull(7, false);
    const int fd = backend.context == nullptr || !kChardevBackend.setMode(backend.context, 7, kModeInput)
                       ? -1
                       : kChardevBackend.watchEdges(backend.context, 7, EdgeKinds::Both);
    if (fd < 0 || !kChardevBackend.commitModes(backend.context)) {
        report("edges at a steady rate", "cannot watch line 7");
        return;
    }
    int bestLossless = 0;
    bool lossSeen = false;
    for (const int rate : {500, 1000, 2000, 5000, 10000, 20000, 50000, 100000, 0}) {
        const auto span = std::chrono::milliseconds(400);
        std::atomic<bool> done{false};
        std::atomic<int> made{0};
        // 0 is as fast as the pull file goes.
        std::thread maker([&] {
            const auto start = Clock::now();
            int edge = 0;
            while (Clock::now() - start < span) {
                if (rate != 0) {
                    const auto due = start + std::chrono::nanoseconds(1'000'000'000LL * edge / rate);
                    if (Clock::now() < due) {
                        std::this_thread::sleep_until(due);
                        continue;
                    }
                }
                pull(7, edge % 2 == 0);
                ++edge;
            }
            made = edge;
            done = true;
        });
        int counted = 0;
        int repeats = 0;
        bool lastRising = false;
        EdgeEvent events[64];
        auto quiet = Clock::now();
        while (!done || Clock::now() - quiet < std::chrono::milliseconds(100)) {
            pollfd ready = {fd, POLLIN, 0};
            if (poll(&ready, 1, 10) <= 0)
                continue;
            const int count = kChardevBackend.readEdges(backend.context, 7, events, 64);
            for (int i = 0; i < count; ++i) {
                if (counted + i > 0 && events[i].rising == lastRising)
                    ++repeats;
                lastRising = events[i].rising;
            }
            counted += count > 0 ? count : 0;
            quiet = Clock::now();
        }
        maker.join();
        const double perSecond = made / (std::chrono::duration<double>(span).count());
        std::printf("     lines: edges at %s: %d made (%.0f/s), %d counted, %d of the same kind as the one before\n",
                    rate == 0 ? "full speed" : (std::to_string(rate) + "/s").c_str(), made.load(), perSecond,
                    counted, repeats);
        // Up to the first rate that loses an edge: one faster that happens
        // to lose none is luck, not a rate to count on.
        if (counted != made)
            lossSeen = true;
        else if (!lossSeen && static_cast<int>(perSecond) > bestLossless)
            bestLossless = static_cast<int>(perSecond);
        // Settle low for the next rate.
        pull(7, false);
        settle();
        std::string why;
        takeEdges(backend.context, 7, why);
    }
    std::printf("     lines: every edge counted at every rate up to %d edges/s\n", bestLossless);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: pinbridge_vm_lines CHIP SYSFS_DIR\n");
        return 64;
    }
    chipPath = argv[1];
    sysfsDir = argv[2];
    for (int offset = 0; offset < kLines; ++offset) {
        const std::string path = sysfsDir + "/sim_gpio" + std::to_string(offset) + "/pull";
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            std::printf("FAIL lines: set-up: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        pulls.push_back(fd);
    }
    report("inputs requested together read in bulk and one by one", bulkReads());
    report("outputs requested together driven in bulk and one by one", bulkWrites());
    report("a line taken before the commit ends it, named", heldAtCommit());
    report("rising, falling and both edges, and the levels of watched lines", edgeKinds());
    report("pulses between two reads are seen as events", shortPulses());
    burst();
    rates();
    for (const int fd : pulls)
        close(fd);
    return failures == 0 ? 0 : 1;
}
