// The pin map: which physical header pins the bridge serves, in which
// direction, and at which position of the Modbus bit tables.
#ifndef PINBRIDGE_PINMAP_H
#define PINBRIDGE_PINMAP_H

#include <cstdio>
#include <string>
#include <vector>

// Entries in each Modbus table; a pin map bit must address one of them.
constexpr int kTableSize = 1000;

constexpr const char* kDefaultPinMapPath = "/etc/valdor/pinmap.conf";

// One pin of the map. direction is kept as written: "I" input, "O" output,
// anything else makes a record that is put into output mode but never
// refreshed. value is the level last read (input) or written (output).
struct _gpio {
    int pin = 0;
    std::string direction;
    int bit = 0;
    int value = 0;
};

// Records one map gives at most: the header has 40 pins, and every
// refresh goes through all records.
constexpr int kMaxPinMapEntries = 2000;

extern std::vector<_gpio> gpios;

// What one reading of a map gives, and where its text goes.
struct PinMapRead {
    std::FILE* out = stdout;  // the echo of the entries; null for none
    std::FILE* err = stderr;  // what is refused, and why
    std::vector<_gpio> records;
    std::vector<long> lines;  // the map's line of each record, from 1
    bool missing = false;     // there was no map: no records, no message
};

// Reads the map at path into read's records, echoing each entry on its
// out; entries refused, and entries beyond kMaxPinMapEntries, are reported
// on its err.
void readPinMap(const std::string& path, PinMapRead& read);

// Appends one record to gpios per entry of the map at path, echoing each
// entry on standard output; entries refused, and entries beyond
// kMaxPinMapEntries, are reported on standard error. A missing file gives
// no records and no message.
void readConfig(const std::string& path = kDefaultPinMapPath);

#endif
