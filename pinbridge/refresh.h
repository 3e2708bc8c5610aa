// The pins of the map against the Modbus bit tables: their modes set once
// at start-up, then between requests the input pins read into the discrete
// inputs and the coils written out to the output pins, through the GPIO
// backend in use.
#ifndef PINBRIDGE_REFRESH_H
#define PINBRIDGE_REFRESH_H

#include <string>
#include <vector>

#include <modbus.h>

#include "counters.h"
#include "gpio_backend.h"
#include "pinmap.h"

// What a write of coils drives: the backend and the map's records, whose
// values say which levels the pins have been given.
struct Pins {
    const Gpio& gpio;
    std::vector<_gpio>& gpios;
};

// Input mode for exactly "I", output mode for everything else. false after
// the backend has reported.
bool gpioSet(const Gpio& gpio, int num, const std::string& direction);

// Sets the mode of every record's pin in map order, so for a pin listed
// twice the last entry wins. Stops at the first pin the backend refuses,
// returning false.
bool setPinModes(const Gpio& gpio, const std::vector<_gpio>& gpios);

// The records' inputs into the discrete inputs, coils out to their output
// pins, each record's value following. trace adds
// the "Readings gpios..." block listing every record. Returns false, after
// the backend has reported, as soon as a pin cannot be read or driven.
//
// A counted input's bit (counters) shows 1 while it is latched; its change
// line follows the level, not the latch.
//
// A backend with readMany has the inputs read in one call per pass, one
// with writeMany the outputs that change driven in one call: all inputs
// are then read before any output is driven, so a pin mapped both ways
// shows its new level at the next pass. When such a call fails, no record
// and no bit of its kind changes.
bool gpioRefresh(const Gpio& gpio, std::vector<_gpio>& gpios, modbus_mapping_t* mapping, bool trace,
                 Counters* counters = nullptr);

// Reads the input records again, reporting changes, without the trace.
bool gpioRefreshInputs(const Gpio& gpio, std::vector<_gpio>& gpios, modbus_mapping_t* mapping,
                       Counters* counters = nullptr);

// Drives the output records whose coils have changed, reporting each, as
// the refresh does, without the trace: for a write of coils, before it is
// answered. Returns false, after the backend has reported, at the first
// pin that cannot be driven; that record keeps its old value (with
// writeMany, every record does).
bool gpioRefreshOutputs(const Gpio& gpio, std::vector<_gpio>& gpios, modbus_mapping_t* mapping);

#endif
