#include "refresh.h"

#include <cstdint>
#include <cstdio>


namespace {

bool readInput(const Gpio& gpio, modbus_mapping_t* mapping, _gpio& record)
{
    const int level = gpio.backend->read(gpio.context, record.pin);
    if (level < 0)
        return false;
    record.value = level;
    if (record.value != mapping->tab_input_bits[record.bit]) {
        mapping->tab_input_bits[record.bit] = static_cast<uint8_t>(record.value);
        std::printf("Input pin %d change to %d\n", record.pin, record.value);
    }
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

bool gpioRefresh(const Gpio& gpio, std::vector<_gpio>& gpios, modbus_mapping_t* mapping, bool trace)
{
    if (trace)
        std::printf("Readings gpios...\n");
    for (_gpio& record : gpios) {
        if (trace)
            std::printf("%s:%d = %d\n", record.direction.c_str(), record.bit, record.value);
        if (record.direction == "I" && !readInput(gpio, mapping, record))
            return false;
        if (record.direction == "O" && !writeOutput(gpio, mapping, record))
            return false;
    }
    if (trace)
        std::printf("Reading finish\n");
    return true;
}

bool gpioRefreshInputs(const Gpio& gpio, std::vector<_gpio>& gpios, modbus_mapping_t* mapping)
{
    for (_gpio& record : gpios)
        if (record.direction == "I" && !readInput(gpio, mapping, record))
            return false;
    return true;
}

bool gpioRefreshOutputs(const Gpio& gpio, std::vector<_gpio>& gpios, modbus_mapping_t* mapping)
{
    for (_gpio& record : gpios)
        if (record.direction == "O" && !writeOutput(gpio, mapping, record))
            return false;
    return true;
}
