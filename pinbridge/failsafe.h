// The bridge's communication watchdog: when no request has fed it for its
// time-out (a master whose host crashed, whose cable was cut, whose program
// hangs with the socket open), every output falls to its safe level, low,
// high or held where it is, and the coils say so, so that a master coming
// back reads what the pins are. A write of coils after that drives the
// pins again as it always does.
#ifndef PINBRIDGE_FAILSAFE_H
#define PINBRIDGE_FAILSAFE_H

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <modbus.h>

#include "options.h"
#include "pinmap.h"
#include "refresh.h"

enum class SafeLevel { Low, High, Hold };

struct Failsafe {
    std::chrono::steady_clock::duration timeout{};  // zero: off
    FailsafeFeed feed = FailsafeFeed::Requests;
    // One per record of the map, by its index; an input's is Low and never
    // used.
    std::vector<SafeLevel> levels;
    std::chrono::steady_clock::time_point fedAt{};
    bool tripped = false;
    std::chrono::steady_clock::time_point trippedAt{};  // for the line when it is fed again
    std::time_t trippedAtWall = 0;                      // for the service manager's status
    uint32_t trips = 0;                                 // since the start, wrapping as the registers do
};

// The watchdog of options for the records of the map, fed at now: off
// without --failsafe. The pins of the safe lists are those checkPinOptions
// has passed.
Failsafe failsafeConfigure(const Options& options, const std::vector<_gpio>& gpios,
                           std::chrono::steady_clock::time_point now);

inline bool failsafeOn(const Failsafe& failsafe)
{
    return failsafe.timeout != std::chrono::steady_clock::duration::zero();
}

// How long after now it trips; zero when it is due, max() when it is off
// or tripped already (only a feeding request can arm it again).
std::chrono::steady_clock::duration failsafeTimeLeft(const Failsafe& failsafe,
                                                     std::chrono::steady_clock::time_point now);

// Whether a request of function, answered normally, feeds a watchdog fed
// by feed: every one, or only the writes (05, 06, 0F, 10, 16, 17).
bool failsafeFeeds(FailsafeFeed feed, uint8_t function);

// A request of function answered normally at now. True when it fed the
// watchdog out of a trip: the caller says so.
bool failsafeFeed(Failsafe& failsafe, uint8_t function, std::chrono::steady_clock::time_point now);

// Sets the coils of every output record that has a safe level of 0 or 1
// to it; those of hold pins are left. Returns how many coils it changed.
int failsafeSetSafeCoils(const Failsafe& failsafe, const std::vector<_gpio>& gpios, modbus_mapping_t* mapping);

// The state (1 while tripped) and the trip count, high word first, into
// the input registers beyond the bit tables. The table must have
// kExtendedInputRegisters of them.
void failsafePublish(const Failsafe& failsafe, modbus_mapping_t* mapping);

// Trips the watchdog when it is due at now: the safe coils set, the pins
// driven to them through the refresh's output path, the registers
// published. changed: how many output records changed level. false when a
// pin could not be driven (the backend has reported); true otherwise,
// tripped or not.
bool failsafeTripWhenDue(Failsafe& failsafe, const Pins& pins, modbus_mapping_t* mapping,
                         std::chrono::steady_clock::time_point now, bool& tripped, int& changed);

// The lines on standard output: "Fail-safe: no request for 2 s, 3 outputs
// set safe" ("no write" when only writes feed it), and "Fail-safe: fed
// again after 7 s" with the time it was tripped, both without a newline.
std::string failsafeTripLine(const Failsafe& failsafe, int changed);
std::string failsafeFedLine(const Failsafe& failsafe, std::chrono::steady_clock::time_point now);

// The service manager's status while tripped: "fail-safe: outputs safe
// since HH:MM:SS", in local time.
std::string failsafeStatus(const Failsafe& failsafe);

#endif
