// pinbridge --check: what a map would serve, and the probable mistakes in it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>

#include "bridge_support.h"
#include "map_check.h"
#include "memory_stream.h"
#include "pinmap.h"

namespace {

using namespace std::string_literals;

// MAP stands for the map's path, DIR/ for the test's directory.
std::string expand(std::string text, const std::string& map, const TempDir& dir)
{
    for (std::size_t at; (at = text.find("MAP")) != std::string::npos;)
        text.replace(at, 3, map);
    for (std::size_t at; (at = text.find("DIR/")) != std::string::npos;)
        text.replace(at, 4, dir.path() + "/");
    return text;
}

struct Checked {
    int warnings;
    std::string out;
    std::string err;
};

Checked check(const std::string& path, const GpioChoice& gpio)
{
    MemoryStream out;
    MemoryStream err;
    const int warnings = checkPinMap(path, gpio, out.stream(), err.stream());
    return {warnings, out.text(), err.text()};
}

struct CheckCase {
    const char* name;
    std::string map;     // the file's content
    bool present;        // false: no file at all
    const char* gpio;    // as --gpio takes it
    int warnings;
    const char* listed;  // a line of the listing, or ""
    const char* warned;  // the whole of the warnings
};

TEST(MapCheck, ListsTheRecordsAndWarnsAboutEachProbableMistake)
{
    const CheckCase cases[] = {
        // Discrete input 0 and coil 0 are bits of different tables.
        {"good", "11,I,0\n12,O,0\n13,N,5\n", true, "auto", 0, "line 2: pin 12, direction O: coil 0", ""},
        {"crlf", "11,I,0\r\n12,O,1\r\n", true, "auto", 0, "line 2: pin 12, direction O: coil 1", ""},
        {"other direction", "11,I,0\n7,x,3\n", true, "auto", 1,
         "line 2: pin 7, direction 'x': output mode, never refreshed (bit 3 unused)",
         "MAP:2: direction 'x' is not I, O or N: pin 7 is put into output mode and never read or driven\n"},
        {"blanks around the direction", "7, I ,3\n", true, "auto", 1,
         "line 1: pin 7, direction ' I ': output mode, never refreshed (bit 3 unused)",
         "MAP:1: direction ' I ' is not I, O or N: pin 7 is put into output mode and never read or driven\n"},
        {"pin twice", "11,I,0\n12,O,0\n11,O,1\n", true, "auto", 1, "line 3: pin 11, direction O: coil 1",
         "MAP:3: pin 11 is mapped again (first on line 1); its mode is that of its last entry\n"},
        {"discrete input twice", "11,I,0\n\n13,I,0\n", true, "auto", 1,
         "line 3: pin 13, direction I: discrete input 0",
         "MAP:3: discrete input 0 is mapped again (first to pin 11 on line 1)\n"},
        {"coil twice", "12,O,4\n16,O,4\n", true, "auto", 1, "",
         "MAP:2: coil 4 is mapped again (first to pin 12 on line 1)\n"},
        {"bit outside the tables", "11,I,1000\n12,O,0\n", true, "auto", 1, "line 2: pin 12, direction O: coil 0",
         "MAP:1: bit outside 0 to 999, entry refused: 11,I,1000\n"},
        {"ground pin", "11,I,0\n6,I,1\n", true, "auto", 1, "line 2: pin 6, direction I: discrete input 1",
         "MAP:2: header pin 6 is GND, not a GPIO: the bridge cannot drive it\n"},
        {"3V3 pin", "1,O,0\n", true, "wiringpi", 1, "",
         "MAP:1: header pin 1 is 3V3, not a GPIO: the bridge cannot drive it\n"},
        {"5V pin", "2,O,0\n", true, "chardev", 1, "",
         "MAP:1: header pin 2 is 5V, not a GPIO: the bridge cannot drive it\n"},
        {"pin 0 of the header", "0,I,0\n", true, "auto", 1, "",
         "MAP:1: pin 0 is not on the 40-pin header (pins 1 to 40)\n"},
        {"pin 41 of the header", "41,I,0\n", true, "chardev", 1, "",
         "MAP:1: pin 41 is not on the 40-pin header (pins 1 to 40)\n"},
        // The simulated header has no power pins, and a pin 0.
        {"simulated pins", "0,I,0\n6,O,0\n63,O,1\n", true, "sim:DIR/gpio.sim", 0,
         "line 3: pin 63, direction O: coil 1", ""},
        {"beyond the simulated header", "64,I,0\n", true, "sim:DIR/gpio.sim", 1, "",
         "MAP:1: pin 64 is not a pin of the simulated header, which has pins 0 to 63\n"},
        {"not a chip", "11,I,0\n12,O,0\n", true, "chardev:/dev/null", 1,
         "line 1: pin 11, direction I: discrete input 0",
         "pinbridge: /dev/null is not a GPIO chip; the pins are not checked against the chip\n"},
        {"no such chip", "11,I,0\n", true, "chardev:DIR/gpiochip9", 1, "",
         "pinbridge: cannot open DIR/gpiochip9: No such file or directory; the pins are not checked against the "
         "chip\n"},
        {"nul byte", "11,I,0\n12,O,\0\n"s, true, "auto", 1, "line 1: pin 11, direction I: discrete input 0",
         "MAP:2: NUL byte in the line, entry refused: 12,O,\\0\n"},
        {"two mistakes in one entry", "9,o,0\n", true, "auto", 2, "",
         "MAP:1: direction 'o' is not I, O or N: pin 9 is put into output mode and never read or driven\n"
         "MAP:1: header pin 9 is GND, not a GPIO: the bridge cannot drive it\n"},
        // What the reader skips without a word, named with its line as it
        // stands (without a CR-LF line end); blank lines and '#' comments
        // are meant as no entry.
        {"semicolons", "11,I,0\n16;O;1\n", true, "auto", 1, "line 1: pin 11, direction I: discrete input 0",
         "MAP:2: not an entry (PIN,DIRECTION,BIT), skipped: 16;O;1\n"},
        {"skipped crlf line", "16;O;1\r\n11,I,0\r\n", true, "auto", 1, "",
         "MAP:1: not an entry (PIN,DIRECTION,BIT), skipped: 16;O;1\n"},
        {"four fields and two", "11,I,0\n5,I,3,\n5,I\n", true, "auto", 2, "",
         "MAP:2: not an entry (PIN,DIRECTION,BIT), skipped: 5,I,3,\n"
         "MAP:3: not an entry (PIN,DIRECTION,BIT), skipped: 5,I\n"},
        {"blank lines and comments", "# pins, inputs\n\n  \t\n\r\n  # indented, no entry\n11,I,0\n", true, "auto", 0,
         "line 6: pin 11, direction I: discrete input 0", ""},
        // A field strtol does not take whole, warned before what its value
        // leads to.
        {"pin not a number", "abc,I,2\n", true, "auto", 2, "line 1: pin 0, direction I: discrete input 2",
         "MAP:1: pin 'abc' is not a number, read as 0\n"
         "MAP:1: pin 0 is not on the 40-pin header (pins 1 to 40)\n"},
        {"comment with two commas", "# 11,I,0\n", true, "auto", 2, "line 1: pin 0, direction I: discrete input 0",
         "MAP:1: pin '# 11' is not a number, read as 0\n"
         "MAP:1: pin 0 is not on the 40-pin header (pins 1 to 40)\n"},
        {"bit not a number", "11,I,x\n", true, "auto", 1, "line 1: pin 11, direction I: discrete input 0",
         "MAP:1: bit 'x' is not a number, read as 0\n"},
        {"bit with a unit, crlf", "11,I,5s\r\n", true, "auto", 1, "line 1: pin 11, direction I: discrete input 5",
         "MAP:1: bit '5s\\r' is not a number, read as 5\n"},
        {"both not numbers, bit outside", "12,O,0\n1x,I,5000y\n", true, "auto", 3, "",
         "MAP:2: pin '1x' is not a number, read as 1\n"
         "MAP:2: bit '5000y' is not a number, read as 5000\n"
         "MAP:2: bit outside 0 to 999, entry refused: 1x,I,5000y\n"},
        {"blanks and a sign around numbers", " +11,I, 3 \n", true, "auto", 0,
         "line 1: pin 11, direction I: discrete input 3", ""},
        // Ignored as written: nothing of it is read.
        {"unused entry not numbers", "11,I,0\nx,N,y\n", true, "auto", 0, "", ""},
        {"empty map", "", true, "auto", 1, "", "MAP: the map makes no record; the bridge would serve no pin\n"},
        {"only unused pins", "22,N,3\n", true, "auto", 1, "",
         "MAP: the map makes no record; the bridge would serve no pin\n"},
        {"missing map", "", false, "auto", 1, "",
         "MAP: No such file or directory; the bridge would serve no pin\n"},
    };
    for (const CheckCase& c : cases) {
        TempDir dir;
        const std::string map = dir.file("pinmap.conf");
        if (c.present)
            dir.write("pinmap.conf", c.map);
        GpioChoice gpio;
        ASSERT_TRUE(gpioParseChoice(expand(c.gpio, map, dir), gpio)) << c.name;

        const Checked checked = check(map, gpio);

        EXPECT_EQ(checked.warnings, c.warnings) << c.name << "\n" << checked.err;
        EXPECT_EQ(checked.err, expand(c.warned, map, dir)) << c.name;
        if (*c.listed) {
            EXPECT_NE(checked.out.find(std::string(c.listed) + "\n"), std::string::npos)
                << c.name << "\n" << checked.out;
        }
        // The summary closes the listing, the warnings counted.
        const std::string tail = std::to_string(c.warnings) + (c.warnings == 1 ? " warning\n" : " warnings\n");
        EXPECT_EQ(checked.out.substr(checked.out.size() - std::min(checked.out.size(), tail.size())), tail)
            << c.name << "\n" << checked.out;
        // The reader's echo is not part of the listing.
        EXPECT_EQ(checked.out.find("Mapping"), std::string::npos) << c.name;
    }
}

// The fail-safe and count settings the bridge would use, listed before the
// summary when either is asked for, and each pin option the daemon would
// refuse, or a time-out too short to be of use, warned and counted.
TEST(MapCheck, StartUpListsTheFailsafeAndCountSettingsAndWarnsAboutTheirPins)
{
    const std::string kChardevOnly = "pinbridge: --count needs the GPIO character device (--gpio chardev): only its "
                                     "edge events see a pulse between two reads\n";
    struct Case {
        const char* name;
        std::function<void(Options&)> set;
        const char* settings;  // the lines before the summary
        int warnings;
        std::string warned;
    };
    const Case cases[] = {
        {"neither", [](Options&) {}, "", 0, ""},
        {"fail-safe fed by writes", [](Options& o) {
             o.failsafe = 5;
             o.failsafeFeed = FailsafeFeed::Writes;
             o.safeHigh = {12};
         },
         "fail-safe: 5 s, fed by writes; safe high: 12; safe hold: none\ncounted inputs: none\n", 0, ""},
        {"fail-safe of 2 s, the shortest without a warning", [](Options& o) { o.failsafe = 2; },
         "fail-safe: 2 s, fed by every request; safe high: none; safe hold: none\ncounted inputs: none\n", 0, ""},
        {"fail-safe of 1 s", [](Options& o) { o.failsafe = 1; },
         "fail-safe: 1 s, fed by every request; safe high: none; safe hold: none\ncounted inputs: none\n", 1,
         "pinbridge: a fail-safe time-out of 1 s is shorter than 2 s: a single late answer or retry of a master "
         "trips it\n"},
        {"safe pins that are no outputs", [](Options& o) {
             o.failsafe = 10;
             o.safeHigh = {11};
             o.safeHold = {12, 7};
         },
         "fail-safe: 10 s, fed by every request; safe high: 11; safe hold: 12, 7\ncounted inputs: none\n", 2,
         "pinbridge: --safe-high: pin 11 is not an output of the map\n"
         "pinbridge: --safe-hold: pin 7 is not an output of the map\n"},
        {"a pin in both safe lists", [](Options& o) {
             o.failsafe = 10;
             o.safeHigh = {12};
             o.safeHold = {12};
         },
         "fail-safe: 10 s, fed by every request; safe high: 12; safe hold: 12\ncounted inputs: none\n", 1,
         "pinbridge: pin 12 is in both --safe-high and --safe-hold\n"},
        {"safe pin without the fail-safe", [](Options& o) { o.safeHigh = {14}; }, "", 1,
         "pinbridge: --safe-high: pin 14 is not an output of the map\n"},
        {"counted inputs on the simulated header", [](Options& o) { o.countPins = {11, 14}; },
         "fail-safe: off\ncounted inputs: 11, 14 (rising edges, debounce 0 ms)\n", 1, kChardevOnly},
        {"a counted output", [](Options& o) {
             o.countPins = {12};
             o.countEdge = EdgeKinds::Falling;
         },
         "fail-safe: off\ncounted inputs: 12 (falling edges, debounce 0 ms)\n", 2,
         kChardevOnly + "pinbridge: --count: pin 12 is not an input of the map\n"},
        {"every input counted", [](Options& o) {
             o.countAll = true;
             o.countEdge = EdgeKinds::Both;
             o.debounceMs = 20;
             o.failsafe = 3;
         },
         "fail-safe: 3 s, fed by every request; safe high: none; safe hold: none\n"
         "counted inputs: 11, 14 (both edges, debounce 20 ms)\n",
         1, kChardevOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Options options;
        options.config = dir.write("pinmap.conf", "11,I,0\n12,O,0\n14,I,1\n");
        ASSERT_TRUE(gpioParseChoice("sim:" + dir.file("gpio.sim"), options.gpio));
        options.listen = "127.0.0.1";
        c.set(options);
        MemoryStream out;
        MemoryStream err;
        EXPECT_EQ(checkStartUp(options, out.stream(), err.stream()), c.warnings);
        EXPECT_EQ(err.text(), c.warned);
        const std::string listing = "line 3: pin 14, direction I: discrete input 1\n" + std::string(c.settings)
                                    + "3 records: 2 discrete inputs, 1 coil, 0 never refreshed; "
                                    + std::to_string(c.warnings) + (c.warnings == 1 ? " warning\n" : " warnings\n");
        const std::string text = out.text();
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), listing.size())), listing) << text;
    }
}

// A map that cannot be opened is one mistake, not also a map without
// records.
TEST(MapCheck, AMapThatCannotBeOpenedIsOneWarning)
{
    TempDir dir;
    const std::string map = dir.write("pinmap.conf", "11,I,0\n") + "/pinmap.conf";
    const Checked checked = check(map, GpioChoice{});
    EXPECT_EQ(checked.warnings, 1);
    EXPECT_EQ(checked.err, map + ": Not a directory; the bridge would serve no pin\n");
    EXPECT_EQ(checked.out, "0 records: 0 discrete inputs, 0 coils, 0 never refreshed; 1 warning\n");
}

// With chardev:CHIP the pins are line offsets of the chip; the chips of
// this machine are not ours to know, so the chip is given as the check
// would have found it.
TEST(MapCheck, OffsetsBeyondTheChipAreWarned)
{
    TempDir dir;
    const std::string map = dir.write("pinmap.conf", "0,I,0\n15,O,0\n16,O,1\n");
    DrivablePins chip;
    chip.count = 16;
    chip.lines = true;
    chip.text = "gpiochip2 [gpio-sim.0-node0]";
    MemoryStream out;
    MemoryStream err;
    EXPECT_EQ(checkPinMap(map, chip, out.stream(), err.stream()), 1);
    EXPECT_EQ(err.text(), map + ":3: pin 16 is not a line of gpiochip2 [gpio-sim.0-node0], which has lines 0 to 15\n");

    chip.count = 0;
    MemoryStream noneOut;
    MemoryStream noneErr;
    EXPECT_EQ(checkPinMap(map, chip, noneOut.stream(), noneErr.stream()), 3);
    EXPECT_NE(noneErr.text().find(map + ":1: pin 0 is not a line of gpiochip2 [gpio-sim.0-node0], which has none\n"),
              std::string::npos)
        << noneErr.text();
}

// What the bridge refuses when it requests the lines, told by the chip the
// check found, in the bridge's own words: a header GPIO beyond the lines
// of the header's chip, a line another consumer holds. Given as the check
// would have read them from the chip, as above.
TEST(MapCheck, LinesBeyondTheChipAndLinesHeldElsewhereAreWarned)
{
    TempDir dir;
    const std::string header = dir.write("header.conf", "11,I,0\n12,O,0\n16,O,1\n6,O,2\n");
    DrivablePins pinctrl;
    pinctrl.header = true;
    pinctrl.chip = true;
    pinctrl.count = 20;
    pinctrl.text = "gpiochip1 [pinctrl-bcm2835]";
    pinctrl.held = {{17, "gpiomon"}};
    MemoryStream out;
    MemoryStream err;
    EXPECT_EQ(checkPinMap(header, pinctrl, out.stream(), err.stream()), 3);
    EXPECT_EQ(err.text(), header + ":1: header pin 11 (line 17 of gpiochip1 [pinctrl-bcm2835]) is held by another "
                                   "consumer, 'gpiomon'\n"
                              + header + ":3: header pin 16 is GPIO 23, beyond the 20 lines of gpiochip1 "
                                         "[pinctrl-bcm2835]\n"
                              + header + ":4: header pin 6 is GND, not a GPIO: the bridge cannot drive it\n");

    // Line offsets: the holder may have no name.
    const std::string offsets = dir.write("offsets.conf", "4,I,0\n5,O,0\n");
    DrivablePins plain;
    plain.lines = true;
    plain.chip = true;
    plain.count = 16;
    plain.text = "gpiochip2 [valdor-plain]";
    plain.held = {{5, ""}};
    MemoryStream plainOut;
    MemoryStream plainErr;
    EXPECT_EQ(checkPinMap(offsets, plain, plainOut.stream(), plainErr.stream()), 1);
    EXPECT_EQ(plainErr.text(),
              offsets + ":2: pin 5 (line 5 of gpiochip2 [valdor-plain]) is held by another consumer\n");
}

TEST(MapCheck, TheExampleMapIsCleanAndListedWhole)
{
    const Checked checked = check(EXAMPLE_PINMAP, GpioChoice{});
    EXPECT_EQ(checked.warnings, 0) << checked.err;
    EXPECT_EQ(checked.err, "");
    EXPECT_EQ(checked.out, "line 1: pin 11, direction I: discrete input 0\n"
                           "line 2: pin 13, direction I: discrete input 1\n"
                           "line 3: pin 15, direction I: discrete input 2\n"
                           "line 4: pin 12, direction O: coil 0\n"
                           "line 5: pin 16, direction O: coil 1\n"
                           "line 6: pin 18, direction O: coil 2\n"
                           "6 records: 3 discrete inputs, 3 coils, 0 never refreshed; 0 warnings\n");
}

// The package installs the map without entries on purpose, for the
// administrator to fill: until then, the check says the bridge serves no
// pin.
TEST(MapCheck, TheInstalledMapWarnsThatItServesNoPin)
{
    const Checked checked = check(INSTALLED_PINMAP, GpioChoice{});
    EXPECT_EQ(checked.warnings, 1);
    EXPECT_EQ(checked.err, INSTALLED_PINMAP ": the map makes no record; the bridge would serve no pin\n");
    EXPECT_EQ(checked.out, "0 records: 0 discrete inputs, 0 coils, 0 never refreshed; 1 warning\n");
}

// No GPIO backend is opened: a simulated header's file is not even
// created. The daemon's records are its Bridge's, out of the check's reach.
TEST(MapCheck, LeavesTheBackendAlone)
{
    TempDir dir;
    const std::string map = dir.write("pinmap.conf", "3,I,0\n");
    GpioChoice gpio;
    ASSERT_TRUE(gpioParseChoice("sim:" + dir.file("gpio.sim"), gpio));

    EXPECT_EQ(check(map, gpio).warnings, 0);

    EXPECT_NE(access(dir.file("gpio.sim").c_str(), F_OK), 0);
}

}  // namespace
