// The load generator of the bridge benchmark: a number of Modbus TCP
// connections to 127.0.0.1, each driven by a thread of its own through
// libmodbus's client calls, one request at a time, with a fixed mix of
// read discrete inputs, read coils and write single coil.
#ifndef BENCH_MODBUS_LOAD_H
#define BENCH_MODBUS_LOAD_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Each request covers the bits 0 to kMixBits - 1, where the benchmark's
// pin maps put their first input and output pins.
constexpr int kMixBits = 20;

struct LoadSettings {
    int port = 0;
    int connections = 1;
    std::chrono::milliseconds duration{3000};
    // Called on the calling thread as the load starts, once every
    // connection is open, and as it has ended: the moments to read the
    // server's CPU time.
    std::function<void()> atStart = [] {};
    std::function<void()> atEnd = [] {};
};

struct LoadResult {
    bool completed = false;           // false: no load could be put on the server, see error
    std::string error;                // the first failure, also when completed
    std::uint64_t requests = 0;       // answered requests
    std::uint64_t failures = 0;       // requests that got no valid answer
    double seconds = 0.0;             // from the common start to the last thread's end
    std::vector<double> latencyMicros; // one per answered request, all threads merged
};

// Opens every connection first (each checked with one request), then lets
// all threads loose at once for settings.duration. Returns early, with what
// was measured so far, when a stop is requested.
LoadResult runModbusLoad(const LoadSettings& settings);

// Raises the soft limit of open descriptors to at least needed where the
// hard limit allows. False after reporting.
bool ensureDescriptorLimit(int needed);

#endif
