// How long after its time-out the watchdog drives a pin: 50 trips of a 1 s
// fail-safe, each timed from a clock read just before the master's last
// write to the moment the sim file shows the safe level, less the time-out.
// Prints the median, the 99th percentile and the longest; asserts nothing,
// as a machine's load would make any bound a guess.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bridge_support.h"

int main()
{
    using Clock = std::chrono::steady_clock;
    constexpr int kTrips = 50;
    constexpr auto kTimeout = std::chrono::seconds(1);
    BridgeProcess bridge;
    BridgeSetup setup;
    setup.args = {"-q", "--failsafe", "1"};
    if (!bridge.start("12,O,0\n", setup)) {
        std::fprintf(stderr, "the bridge did not start\n");
        return 1;
    }
    ModbusClient master = connectClient(bridge.port);
    if (!master) {
        std::fprintf(stderr, "no connection to the bridge\n");
        return 1;
    }
    std::vector<double> late;
    for (int trip = 0; trip < kTrips; trip++) {
        const Clock::time_point before = Clock::now();
        if (modbus_write_bit(master.get(), 0, 1) != 1) {
            std::fprintf(stderr, "write %d: %s\n", trip, modbus_strerror(errno));
            return 1;
        }
        const Clock::time_point deadline = before + kTimeout + std::chrono::seconds(10);
        while (bridge.level(12) != '0' && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const Clock::time_point seen = Clock::now();
        if (bridge.level(12) != '0') {
            std::fprintf(stderr, "trip %d: no safe level within 11 s\n", trip);
            return 1;
        }
        late.push_back(std::chrono::duration<double, std::milli>(seen - before - kTimeout).count());
    }
    std::sort(late.begin(), late.end());
    const auto at = [&](double share) { return late[static_cast<std::size_t>(share * (late.size() - 1))]; };
    std::printf("fail-safe trip latency over %d trips of a 1 s time-out: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                kTrips, at(0.5), at(0.99), late.back());
    bridge.process.signal(SIGINT);
    return bridge.process.exitCode() == 2 ? 0 : 1;
}
