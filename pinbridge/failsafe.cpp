/*
 * Drives the outputs to preset safe levels once too long has passed without a feeding request. One
 * Failsafe value carries all the state: configuring starts its clock, each feeding request
 * restarts it, and the trip check acts when the time left is zero. A trip goes through the coils
 * first and then the refresh, so mapping and pins agree. Once tripped, it stays so until a request
 * feeds it. The caller supplies the steady-clock times and prints the lines built here.
 */
#include "failsafe.h"

#include <algorithm>

#include "registers.h"

namespace {

// The cast truncates, so 7.9 s is reported as 7.
long long wholeSeconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

}  // namespace

Failsafe failsafeConfigure(const Options& options, const std::vector<_gpio>& gpios,
                           std::chrono::steady_clock::time_point now)
{
    Failsafe failsafe;
    failsafe.timeout = std::chrono::seconds(options.failsafe);
    failsafe.feed = options.failsafeFeed;
    failsafe.fedAt = now;
    // Inputs get an entry too, which keeps levels[i] matched with gpios[i]. A pin named in both
    // lists would come out High, as that list is tested first.
    for (const _gpio& record : gpios) {
        SafeLevel level = SafeLevel::Low;
        if (pinNamed(options.safeHigh, record.pin))
            level = SafeLevel::High;
        else if (pinNamed(options.safeHold, record.pin))
            level = SafeLevel::Hold;
        failsafe.levels.push_back(level);
    }
    return failsafe;
}

std::chrono::steady_clock::duration failsafeTimeLeft(const Failsafe& failsafe,
                                                     std::chrono::steady_clock::time_point now)
{
    using std::chrono::steady_clock;
    if (!failsafeOn(failsafe) || failsafe.tripped)
        return steady_clock::duration::max();
    // Overdue must come out as exactly zero, because failsafeTripWhenDue compares for equality:
    // fed at 10 s with a 2 s time-out, a call at 12.5 s gives -0.5 s, raised to 0.
    return std::max(failsafe.fedAt + failsafe.timeout - now, steady_clock::duration::zero());
}

bool failsafeFeeds(FailsafeFeed feed, uint8_t function)
{
    if (feed == FailsafeFeed::Requests)
        return true;
    switch (function) {
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
    case MODBUS_FC_MASK_WRITE_REGISTER:
    case MODBUS_FC_WRITE_AND_READ_REGISTERS:
        return true;
    default:
        return false;
    }
}

bool failsafeFeed(Failsafe& failsafe, uint8_t function, std::chrono::steady_clock::time_point now)
{
    // A request that does not feed leaves both the clock and a trip as they are.
    if (!failsafeOn(failsafe) || !failsafeFeeds(failsafe.feed, function))
        return false;
    failsafe.fedAt = now;
    const bool wasTripped = failsafe.tripped;
    // Only the struct changes here; the state register keeps its value until failsafePublish next
    // runs.
    failsafe.tripped = false;
    return wasTripped;
}

int failsafeSetSafeCoils(const Failsafe& failsafe, const std::vector<_gpio>& gpios, modbus_mapping_t* mapping)
{
    int changed = 0;
    for (std::size_t i = 0; i < gpios.size() && i < failsafe.levels.size(); i++) {
        const _gpio& record = gpios[i];
        const SafeLevel level = failsafe.levels[i];
        if (record.direction != "O" || level == SafeLevel::Hold)
            continue;
        const uint8_t coil = level == SafeLevel::High ? 1 : 0;
        uint8_t& bit = mapping->tab_bits[record.bit];
        changed += bit != coil ? 1 : 0;
        bit = coil;
    }
    return changed;
}

void failsafePublish(const Failsafe& failsafe, modbus_mapping_t* mapping)
{
    if (mapping->nb_input_registers < kExtendedInputRegisters)
        return;
    uint16_t* registers = mapping->tab_input_registers;
    registers[kFailsafeStateRegister] = failsafe.tripped ? 1 : 0;
    // High word first: 65537 trips give 1 here and 1 in the low register.
    registers[kFailsafeTripsHighRegister] = static_cast<uint16_t>(failsafe.trips >> 16);
    registers[kFailsafeTripsLowRegister] = static_cast<uint16_t>(failsafe.trips & 0xffff);
}

bool failsafeTripWhenDue(Failsafe& failsafe, const Pins& pins, modbus_mapping_t* mapping,
                         std::chrono::steady_clock::time_point now, bool& tripped, int& changed)
{
    tripped = false;
    changed = 0;
    if (failsafeTimeLeft(failsafe, now) != std::chrono::steady_clock::duration::zero())
        return true;
    // Set before driving, so a failed drive is not tried again on the next call: the time left is
    // then max().
    failsafe.tripped = true;
    failsafe.trippedAt = now;
    failsafe.trippedAtWall = std::time(nullptr);
    failsafe.trips++;
    tripped = true;
    failsafeSetSafeCoils(failsafe, pins.gpios, mapping);
    // Levels are compared around the refresh, so changed counts records whose value moved, not
    // coils rewritten.
    std::vector<int> before;
    for (const _gpio& record : pins.gpios)
        before.push_back(record.value);
    const bool driven = gpioRefreshOutputs(pins.gpio, pins.gpios, mapping);
    for (std::size_t i = 0; i < pins.gpios.size(); i++)
        changed += pins.gpios[i].value != before[i] ? 1 : 0;
    failsafePublish(failsafe, mapping);
    return driven;
}

std::string failsafeTripLine(const Failsafe& failsafe, int changed)
{
    std::string line = "Fail-safe: no ";
    line += failsafe.feed == FailsafeFeed::Writes ? "write" : "request";
    line += " for " + std::to_string(wholeSeconds(failsafe.timeout)) + " s, ";
    line += std::to_string(changed) + (changed == 1 ? " output" : " outputs") + " set safe";
    return line;
}

std::string failsafeFedLine(const Failsafe& failsafe, std::chrono::steady_clock::time_point now)
{
    // trippedAt outlives the feeding that cleared tripped, so this works after failsafeFeed
    // returns true.
    return "Fail-safe: fed again after " + std::to_string(wholeSeconds(now - failsafe.trippedAt)) + " s";
}

std::string failsafeStatus(const Failsafe& failsafe)
{
    std::tm local{};
    // The question marks remain if the local time cannot be worked out.
    char clock[16] = "??:??:??";
    if (localtime_r(&failsafe.trippedAtWall, &local) != nullptr)
        std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    return std::string("fail-safe: outputs safe since ") + clock;
}
