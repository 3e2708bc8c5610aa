// The pin map: which physical header pins the bridge serves, in which
// direction, and at which position of the Modbus bit tables.
#ifndef PINBRIDGE_PINMAP_H
#define PINBRIDGE_PINMAP_H

#include <cstdio>
#include <string>
#include <vector>

#include "signals.h"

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

// How the daemon waits for the bytes of its map: in poll, beside the
// descriptor of its stop signals, so that a map that gives nothing (a FIFO
// nobody writes) cannot hold the start-up against SIGINT or SIGTERM. A
// signal that has come ends the reading, and stays in signals for the
// start-up to see.
struct MapWait {
    StopSignals* signals;
};

// What one reading of a map gives, and where its text goes.
struct PinMapRead {
    std::FILE* out = stdout;  // the echo of the entries; null for none
    std::FILE* err = stderr;  // what is refused, and why
    // pinbridge --check: also warns on err about what the daemon passes
    // over in silence, a line that is no entry (not blank, not a '#'
    // comment) and a pin or bit that is not a number and is read as what
    // strtol makes of it.
    // pinbridge --check reads only what cannot block it: a FIFO or a device
    // is not read, and a warning on err says so.
    bool checking = false;
    // The daemon's: the map is opened without waiting for a writer, and
    // every read waits this way. Null: they block as they may.
    const MapWait* wait = nullptr;
    std::vector<_gpio> records;
    std::vector<long> lines;  // the map's line of each record, from 1
    // The errno of a map that could not be opened (ENOENT: there is none),
    // 0 when it was. No records then, and no message: the caller says it
    // in its own terms.
    int openError = 0;
    // The wait's signal ended the reading: what was read is no map, and
    // nothing has been said about it.
    bool interrupted = false;
    // Checking: the map is no file the check reads (the reader said so).
    bool unread = false;
};

// A field of the map as a message shows it: quoted, with control bytes
// (a CR-LF map's '\r') made visible.
std::string quotedField(const std::string& text);

// Reads the map at path into read's records, echoing each entry on its
// out; entries refused, and entries beyond kMaxPinMapEntries, are reported
// on its err.
void readPinMap(const std::string& path, PinMapRead& read);

// Appends one record to gpios per entry of the map at path, echoing each
// entry on standard output; entries refused, and entries beyond
// kMaxPinMapEntries, are reported on standard error. A map that cannot be
// opened, a missing one included, gives no records and one warning on
// standard error. Returns the errno of that failure, 0 when the map was
// opened. With a wait, the reading waits as it says, and a signal that
// stops it gives no records, no message and EINTR.
int readConfig(std::vector<_gpio>& gpios, const std::string& path = kDefaultPinMapPath,
               const MapWait* wait = nullptr);

#endif
