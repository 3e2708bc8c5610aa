// The counted inputs: every edge the kernel saw on their lines, also those
// between two refreshes, as a 32-bit count in two input registers and as a
// latch that holds the discrete input at 1 from a rising edge until a
// master has read it. A pulse shorter than the time between two polls
// (an S0 meter's, a push button's) is then neither missed nor read twice.
#ifndef PINBRIDGE_COUNTERS_H
#define PINBRIDGE_COUNTERS_H

#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <modbus.h>

#include "gpio_backend.h"
#include "options.h"
#include "pinmap.h"

// One record of the map whose edges are counted: the count wraps at 2^32
// as a meter's does.
struct CountedInput {
    int pin = 0;
    int bit = 0;
    uint32_t count = 0;
    bool latched = false;
    int level = 0;  // as the refresh last read it: what the bit shows once the latch is read
};

// One watched line, shared by every counted record of its pin.
struct CountedLine {
    int pin = 0;
    int fd = -1;  // the backend's, closed with it; readable while events wait
    // The last edge that passed the debounce: the next one is timed from
    // it, and, with both edges watched, must be of the other kind.
    bool accepted = false;
    bool lastRising = false;
    long long lastNs = 0;
    std::vector<std::size_t> inputs;  // into Counters::inputs
};

struct Counters {
    EdgeKinds counted = EdgeKinds::Rising;
    EdgeKinds watched = EdgeKinds::Rising;
    long long debounceNs = 0;
    std::vector<CountedLine> lines;
    std::vector<CountedInput> inputs;
    // By bit: 1 + the index into inputs of the counted record there, 0 for
    // none; empty while nothing is counted.
    std::vector<int> atBit;
};

// The edges a line must report: the latch needs the rising ones, the count
// the edges counted; the debounce needs both, as the bounce of a release
// would otherwise be timed from the press and counted.
EdgeKinds watchedKinds(EdgeKinds counted, int debounceMs);

// The counted records of the map the options name (--count, --count-edge,
// --debounce), one line per distinct pin; nothing watched yet. A pin
// listed twice at one bit is counted once.
Counters countersFor(const Options& options, const std::vector<_gpio>& gpios);

// Requests the edges of every counted line, after the modes are set.
// false after reporting: the backend refused, or the descriptor does not
// fit the socket set.
bool countersWatch(Counters& counters, const Gpio& gpio);

// The counted record the refresh's record is, or null.
CountedInput* countedInputAt(Counters& counters, const _gpio& record);

// Takes events of one line, in the order the kernel queued them: counts,
// latches and the debounce. Returns whether two accepted edges in a row
// were of one kind while both are watched, a sign that the queue lost
// some in between.
bool countersApply(Counters& counters, CountedLine& line, const EdgeEvent* events, int count);

// The counts into their input registers (those the mapping has) and the
// latched bits to 1.
void countersPublish(const Counters& counters, modbus_mapping_t* mapping);

// Adds the lines' descriptors to set; the highest of them and fdmax.
int countersAddTo(const Counters& counters, fd_set& set, int fdmax);

// Takes what waits on every line whose descriptor is in ready, a bounded
// number of events per line so that a chattering input cannot hold the
// loop, and publishes it. A detected loss gives one line on standard
// output per line and call. false after the backend has reported.
bool countersTake(Counters& counters, const Gpio& gpio, const fd_set& ready, modbus_mapping_t* mapping);

// After a request answered normally: a read of discrete inputs (02) clears
// the latches of the bits it covered, which then show their level again.
// frame is the whole Modbus TCP frame, its header included.
void countersAnswered(Counters& counters, const uint8_t* frame, int length, modbus_mapping_t* mapping);

#endif
