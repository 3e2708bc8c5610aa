#include "refresh.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>


namespace {

// The level read for an input record into the record and its bit. A
// counted input's bit may be latched at 1 whatever the level: its line
// follows the level, or a latch would print a change every pass.
void takeLevel(modbus_mapping_t* mapping, _gpio& record, int level, Counters* counters)
{
    CountedInput* counted = counters != nullptr ? countedInputAt(*counters, record) : nullptr;
    const int before = counted != nullptr ? record.value : mapping->tab_input_bits[record.bit];
    record.value = level;
    if (counted != nullptr)
        counted->level = level;
    mapping->tab_input_bits[record.bit] = static_cast<uint8_t>(counted != nullptr && counted->latched ? 1 : level);
    if (level != before)
        std::printf("Input pin %d change to %d\n", record.pin, record.value);
}

bool readInput(const Gpio& gpio, modbus_mapping_t* mapping, _gpio& record, Counters* counters)
{
    const int level = gpio.backend->read(gpio.context, record.pin);
    if (level < 0)
        return false;
    takeLevel(mapping, record, level, counters);
    return true;
}

bool writeOutput(const Gpio& gpio, modbus_mapping_t* mapping, _gpio& record)
{
    const int coil = mapping->tab_bits[record.bit];
    if (record.value == coil)
        return true;
    if (!gpio.backend->write(gpio.context, record.pin, coil))
        return false;
    record.value = coil;
    std::printf("Output pin %d change to %d (bit %d)\n", record.pin, record.value, record.bit);
    return true;
}

// The levels of every input record with one readMany, by record (the
// other records' entries unused); each pin once, however often the map
// lists it.
bool readInputsAtOnce(const Gpio& gpio, const std::vector<_gpio>& gpios, std::vector<int>& levels)
{
    std::vector<int> pins;
    for (const _gpio& record : gpios)
        if (record.direction == "I")
            pins.push_back(record.pin);
    levels.assign(gpios.size(), 0);
    if (pins.empty())
        return true;
    std::sort(pins.begin(), pins.end());
    pins.erase(std::unique(pins.begin(), pins.end()), pins.end());
    std::vector<int> read(pins.size());
    if (!gpio.backend->readMany(gpio.context, pins.data(), read.data(), static_cast<int>(pins.size())))
        return false;
    for (std::size_t i = 0; i < gpios.size(); i++) {
        if (gpios[i].direction != "I")
            continue;
        const auto at = std::lower_bound(pins.begin(), pins.end(), gpios[i].pin);
        levels[i] = read[static_cast<std::size_t>(at - pins.begin())];
    }
    return true;
}

// Drives the output records whose coils differ from their values with one
// writeMany, marking them in driven (by record); their values are the
// caller's to set once it has succeeded. A pin of several such records
// gets the last one's coil, the level it would end at driven one by one.
bool driveOutputsAtOnce(const Gpio& gpio, const std::vector<_gpio>& gpios, const modbus_mapping_t* mapping,
                        std::vector<char>& driven)
{
    driven.assign(gpios.size(), 0);
    std::vector<std::pair<int, int>> drives;  // pin and coil, in map order
    for (std::size_t i = 0; i < gpios.size(); i++) {
        const _gpio& record = gpios[i];
        if (record.direction != "O" || record.value == mapping->tab_bits[record.bit])
            continue;
        driven[i] = 1;
        drives.emplace_back(record.pin, mapping->tab_bits[record.bit]);
    }
    if (drives.empty())
        return true;
    std::stable_sort(drives.begin(), drives.end(),
                     [](const std::pair<int, int>& a, const std::pair<int, int>& b) { return a.first < b.first; });
    std::vector<int> pins;
    std::vector<int> values;
    for (std::size_t i = 0; i < drives.size(); i++) {
        if (i + 1 < drives.size() && drives[i + 1].first == drives[i].first)
            continue;
        pins.push_back(drives[i].first);
        values.push_back(drives[i].second);
    }
    return gpio.backend->writeMany(gpio.context, pins.data(), values.data(), static_cast<int>(pins.size()));
}

void takeDriven(const modbus_mapping_t* mapping, _gpio& record)
{
    record.value = mapping->tab_bits[record.bit];
    std::printf("Output pin %d change to %d (bit %d)\n", record.pin, record.value, record.bit);
}

}  // namespace

bool gpioSet(const Gpio& gpio, int num, const std::string& direction)
{
    return gpio.backend->setMode(gpio.context, num, direction == "I" ? kModeInput : kModeOutput);
}

bool setPinModes(const Gpio& gpio, const std::vector<_gpio>& gpios)
{
    for (const _gpio& record : gpios)
        if (!gpioSet(gpio, record.pin, record.direction))
            return false;
    return true;
}

bool gpioRefresh(const Gpio& gpio, std::vector<_gpio>& gpios, modbus_mapping_t* mapping, bool trace,
                 Counters* counters)
{
    if (trace)
        std::printf("Readings gpios...\n");
    const bool readAtOnce = gpio.backend->readMany != nullptr;
    const bool writeAtOnce = gpio.backend->writeMany != nullptr;
    std::vector<int> levels;
    std::vector<char> driven;
    if (readAtOnce && !readInputsAtOnce(gpio, gpios, levels))
        return false;
    if (writeAtOnce && !driveOutputsAtOnce(gpio, gpios, mapping, driven))
        return false;
    for (std::size_t i = 0; i < gpios.size(); i++) {
        _gpio& record = gpios[i];
        if (trace)
            std::printf("%s:%d = %d\n", record.direction.c_str(), record.bit, record.value);
        if (record.direction == "I") {
            if (readAtOnce)
                takeLevel(mapping, record, levels[i], counters);
            else if (!readInput(gpio, mapping, record, counters))
                return false;
        }
        if (record.direction == "O") {
            if (writeAtOnce) {
                if (driven[i])
                    takeDriven(mapping, record);
            } else if (!writeOutput(gpio, mapping, record)) {
                return false;
            }
        }
    }
    if (trace)
        std::printf("Reading finish\n");
    return true;
}

bool gpioRefreshInputs(const Gpio& gpio, std::vector<_gpio>& gpios, modbus_mapping_t* mapping, Counters* counters)
{
    if (gpio.backend->readMany != nullptr) {
        std::vector<int> levels;
        if (!readInputsAtOnce(gpio, gpios, levels))
            return false;
        for (std::size_t i = 0; i < gpios.size(); i++)
            if (gpios[i].direction == "I")
                takeLevel(mapping, gpios[i], levels[i], counters);
        return true;
    }
    for (_gpio& record : gpios)
        if (record.direction == "I" && !readInput(gpio, mapping, record, counters))
            return false;
    return true;
}

bool gpioRefreshOutputs(const Gpio& gpio, std::vector<_gpio>& gpios, modbus_mapping_t* mapping)
{
    if (gpio.backend->writeMany != nullptr) {
        std::vector<char> driven;
        if (!driveOutputsAtOnce(gpio, gpios, mapping, driven))
            return false;
        for (std::size_t i = 0; i < gpios.size(); i++)
            if (driven[i])
                takeDriven(mapping, gpios[i]);
        return true;
    }
    for (_gpio& record : gpios)
        if (record.direction == "O" && !writeOutput(gpio, mapping, record))
            return false;
    return true;
}
