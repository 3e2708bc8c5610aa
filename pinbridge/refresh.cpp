#include "refresh.h"

#include <cstdint>
#include <cstdio>

#include "gpio.h"
#include "pinmap.h"

namespace {

void readInput(modbus_mapping_t* mapping, _gpio& record)
{
    record.value = gpio_backend->digitalRead(record.pin);
    if (record.value != mapping->tab_input_bits[record.bit]) {
        mapping->tab_input_bits[record.bit] = static_cast<uint8_t>(record.value);
        std::printf("Input pin %d change to %d\n", record.pin, record.value);
    }
}

void writeOutput(modbus_mapping_t* mapping, _gpio& record)
{
    const int coil = mapping->tab_bits[record.bit];
    if (record.value != coil) {
        record.value = coil;
        gpio_backend->digitalWrite(record.pin, record.value);
        std::printf("Output pin %d change to %d (bit %d)\n", record.pin, record.value, record.bit);
    }
}

}  // namespace

void gpioSet(int num, std::string direction)
{
    gpio_backend->pinMode(num, direction == "I" ? kModeInput : kModeOutput);
}

void setPinModes()
{
    for (const _gpio& record : gpios)
        gpioSet(record.pin, record.direction);
}

void gpioRefresh(modbus_mapping_t* mapping, bool trace)
{
    if (trace)
        std::printf("Readings gpios...\n");
    for (_gpio& record : gpios) {
        if (trace)
            std::printf("%s:%d = %d\n", record.direction.c_str(), record.bit, record.value);
        if (record.direction == "I")
            readInput(mapping, record);
        else if (record.direction == "O")
            writeOutput(mapping, record);
    }
    if (trace)
        std::printf("Reading finish\n");
}

void gpioRefreshInputs(modbus_mapping_t* mapping)
{
    for (_gpio& record : gpios)
        if (record.direction == "I")
            readInput(mapping, record);
}
