// The servers the bridge benchmark puts load on: the bridge itself, quiet
// or with its full refresh trace, on a pin map of a given size with a
// simulated header, and the bare libmodbus reference server. Each runs as
// a child on a free port of 127.0.0.1 and counts as started once it
// accepts a TCP connection.
#ifndef BENCH_BRIDGE_TARGETS_H
#define BENCH_BRIDGE_TARGETS_H

#include <string>

#include "child_process.h"
#include "scratch_dir.h"

enum class TargetKind {
    Reference,        // bare libmodbus, accepted sockets as accept() gives them
    ReferenceNoDelay, // the same with TCP_NODELAY on every accepted socket
    BridgeQuiet,      // pinbridge --quiet
    BridgeTrace,      // pinbridge with its refresh trace, standard output to /dev/null
};

struct Target {
    TargetKind kind = TargetKind::Reference;
    int mappedPins = 0;  // bridge only: entries in its pin map, half inputs, half outputs
};

struct TargetPrograms {
    std::string pinbridge;
    std::string referenceServer;
};

// "reference", "pinbridge --quiet, 40 pins", ...
std::string describeTarget(const Target& target);

// Starts target as server on a free loopback port, which it returns; 0
// after reporting. The pin map and sim file go into scratch.
int startTarget(const Target& target, const TargetPrograms& programs, const ScratchDir& scratch,
                ChildProcess& server);

// A pin map of count entries, bits and pins chosen so that the bits 0 and
// up of both tables are mapped first: input i on pin i % 32 as discrete
// input i, output i on pin 32 + i % 32 from coil i. Inputs and outputs
// never share a pin, so driving an output never changes an input. count
// must lie between 0 and 2000.
std::string pinMapText(int count);

#endif
