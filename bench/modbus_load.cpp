#include "modbus_load.h"

#include <modbus.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <system_error>
#include <thread>

#include "stop_request.h"

namespace {

struct ContextFree {
    void operator()(modbus_t* context) const
    {
        modbus_close(context);
        modbus_free(context);
    }
};
using ModbusClient = std::unique_ptr<modbus_t, ContextFree>;

// A loaded server on a small machine may take a while to answer, but it
// never loses a request on loopback; a time-out is a fault worth seeing.
constexpr std::uint32_t kResponseTimeoutSeconds = 5;
constexpr int kConnectAttempts = 20;
constexpr std::chrono::milliseconds kConnectRetryPause{50};

// Connects and proves the connection with one request: a connect that the
// kernel completed is not yet a connection that the server has accepted.
// Connections are opened one after the other, so even a small listen
// backlog holds them; an attempt that fails all the same is tried again.
ModbusClient openClient(int port, std::string& error)
{
    for (int attempt = 1; attempt <= kConnectAttempts && !stopRequested(); attempt++) {
        ModbusClient client(modbus_new_tcp("127.0.0.1", port));
        if (!client) {
            error = std::string("modbus_new_tcp: ") + modbus_strerror(errno);
            return nullptr;
        }
        modbus_set_response_timeout(client.get(), kResponseTimeoutSeconds, 0);
        uint8_t bit = 0;
        if (modbus_connect(client.get()) == 0) {
            // libmodbus waits for answers with select(), which cannot watch a
            // descriptor past FD_SETSIZE.
            if (modbus_get_socket(client.get()) >= FD_SETSIZE) {
                error = "client socket beyond FD_SETSIZE";
                return nullptr;
            }
            if (modbus_read_bits(client.get(), 0, 1, &bit) == 1)
                return client;
        }
        error = std::string("connection ") + std::to_string(attempt) + ": " + modbus_strerror(errno);
        std::this_thread::sleep_for(kConnectRetryPause);
    }
    return nullptr;
}

struct ThreadTally {
    std::uint64_t requests = 0;
    std::uint64_t failures = 0;
    std::vector<double> latencyMicros;
    std::chrono::steady_clock::time_point finished;
    std::string firstError;
};

// The request of step i: the three kinds in turn. Every write flips its
// coil, so a bridge has an output pin to drive after each one.
int sendRequest(modbus_t* client, std::uint64_t step, int coil, int& level, uint8_t* bits)
{
    switch (step % 3) {
    case 0:
        return modbus_read_input_bits(client, 0, kMixBits, bits);
    case 1:
        return modbus_read_bits(client, 0, kMixBits, bits);
    default:
        level ^= 1;
        return modbus_write_bit(client, coil, level);
    }
}

void driveConnection(ModbusClient& client, int port, int index, std::latch& ready, std::latch& go,
                     const std::chrono::steady_clock::time_point& deadline, ThreadTally& tally)
{
    using clock = std::chrono::steady_clock;
    tally.latencyMicros.reserve(1 << 16);
    uint8_t bits[kMixBits];
    int level = 0;
    const int coil = index % kMixBits;
    ready.count_down();
    go.wait();

    // Threads start at different points of the mix so that all three kinds
    // are in flight at any moment.
    for (std::uint64_t step = static_cast<std::uint64_t>(index); client && !stopRequested(); step++) {
        const auto before = clock::now();
        if (before >= deadline)
            break;
        const int rc = sendRequest(client.get(), step, coil, level, bits);
        const auto after = clock::now();
        if (rc != -1) {
            tally.requests++;
            tally.latencyMicros.push_back(std::chrono::duration<double, std::micro>(after - before).count());
            continue;
        }
        tally.failures++;
        if (tally.firstError.empty())
            tally.firstError = modbus_strerror(errno);
        // A late or broken answer leaves the stream out of step; a fresh
        // connection is the only clean way on.
        std::string reconnectError;
        client = openClient(port, reconnectError);
        if (!client && tally.firstError.size() < 200)
            tally.firstError += "; reconnect failed: " + reconnectError;
    }
    tally.finished = clock::now();
}

}  // namespace

bool ensureDescriptorLimit(int needed)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::fprintf(stderr, "getrlimit(RLIMIT_NOFILE): %s\n", std::strerror(errno));
        return false;
    }
    const rlim_t wanted = static_cast<rlim_t>(needed);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted)
        return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        std::fprintf(stderr, "open descriptors are limited to %llu, %d needed\n",
                     static_cast<unsigned long long>(limit.rlim_max), needed);
        return false;
    }
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::fprintf(stderr, "setrlimit(RLIMIT_NOFILE, %d): %s\n", needed, std::strerror(errno));
        return false;
    }
    return true;
}

LoadResult runModbusLoad(const LoadSettings& settings)
{
    LoadResult result;
    std::vector<ModbusClient> clients;
    for (int c = 0; c < settings.connections; c++) {
        std::string error;
        ModbusClient client = openClient(settings.port, error);
        if (!client) {
            result.error = "cannot open connection " + std::to_string(c + 1) + " of "
                + std::to_string(settings.connections) + ": " + (stopRequested() ? "stopped" : error);
            return result;
        }
        clients.push_back(std::move(client));
    }

    const auto count = static_cast<std::ptrdiff_t>(settings.connections);
    std::latch ready(count);
    std::latch go(1);
    std::chrono::steady_clock::time_point deadline;
    std::vector<ThreadTally> tallies(clients.size());
    std::vector<std::jthread> threads;
    try {
        for (int c = 0; c < settings.connections; c++)
            threads.emplace_back(driveConnection, std::ref(clients[c]), settings.port, c, std::ref(ready),
                                 std::ref(go), std::cref(deadline), std::ref(tallies[c]));
    } catch (const std::system_error& failure) {
        // The threads already made wait at the start; a deadline in the past
        // sends them home at once.
        result.error = std::string("cannot start a thread per connection: ") + failure.what();
        deadline = std::chrono::steady_clock::now();
        go.count_down();
        return result;
    }

    ready.wait();
    settings.atStart();
    const auto started = std::chrono::steady_clock::now();
    // Written before go opens, read by the threads only after.
    deadline = started + settings.duration;
    go.count_down();
    for (std::jthread& thread : threads)
        thread.join();
    settings.atEnd();

    auto finished = started;
    std::size_t samples = 0;
    for (const ThreadTally& tally : tallies)
        samples += tally.latencyMicros.size();
    result.latencyMicros.reserve(samples);
    for (ThreadTally& tally : tallies) {
        result.requests += tally.requests;
        result.failures += tally.failures;
        if (result.error.empty() && !tally.firstError.empty())
            result.error = tally.firstError;
        result.latencyMicros.insert(result.latencyMicros.end(), tally.latencyMicros.begin(),
                                    tally.latencyMicros.end());
        if (tally.finished > finished)
            finished = tally.finished;
    }
    result.seconds = std::chrono::duration<double>(finished - started).count();
    result.completed = !stopRequested();
    return result;
}
