#include "counters.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "diagnostics.h"
#include "registers.h"
#include "request.h"

namespace {

// Events taken from one line in one turn of the loop: beyond them the
// descriptor stays readable and the rest waits for the next turn, so that
// the clients are served meanwhile.
constexpr int kEventsPerRead = 64;
constexpr int kReadsPerTurn = 16;
// The events the kernel's GPIO character device (its first interface,
// libgpiod 1.6's) queues for one line before it drops what comes.
constexpr int kKernelEventQueue = 16;

bool counts(EdgeKinds counted, bool rising)
{
    return counted == EdgeKinds::Both || (counted == EdgeKinds::Rising) == rising;
}

int word(const uint8_t* bytes)
{
    return bytes[0] << 8 | bytes[1];
}

}  // namespace

EdgeKinds watchedKinds(EdgeKinds counted, int debounceMs)
{
    return counted == EdgeKinds::Rising && debounceMs == 0 ? EdgeKinds::Rising : EdgeKinds::Both;
}

Counters countersFor(const Options& options, const std::vector<_gpio>& gpios)
{
    Counters counters;
    counters.counted = options.countEdge;
    counters.watched = watchedKinds(options.countEdge, options.debounceMs);
    counters.debounceNs = static_cast<long long>(options.debounceMs) * 1000000;
    for (const _gpio& record : gpios) {
        if (record.direction != "I" || !(options.countAll || pinNamed(options.countPins, record.pin)))
            continue;
        if (record.bit < 0 || record.bit >= kTableSize)
            continue;
        if (counters.atBit.empty())
            counters.atBit.assign(kTableSize, 0);
        int& at = counters.atBit[static_cast<std::size_t>(record.bit)];
        if (at != 0)
            continue;  // the same bit again: its first record is the one counted
        CountedInput input;
        input.pin = record.pin;
        input.bit = record.bit;
        counters.inputs.push_back(input);
        at = static_cast<int>(counters.inputs.size());
        auto line = std::find_if(counters.lines.begin(), counters.lines.end(),
                                 [&](const CountedLine& each) { return each.pin == record.pin; });
        if (line == counters.lines.end()) {
            counters.lines.emplace_back();
            line = counters.lines.end() - 1;
            line->pin = record.pin;
        }
        line->inputs.push_back(counters.inputs.size() - 1);
    }
    return counters;
}

bool countersWatch(Counters& counters, const Gpio& gpio)
{
    for (CountedLine& line : counters.lines) {
        if (gpio.backend->watchEdges == nullptr || gpio.backend->readEdges == nullptr) {
            warn("Input pin %d: this GPIO backend reports no edges", line.pin);
            return false;
        }
        line.fd = gpio.backend->watchEdges(gpio.context, line.pin, counters.watched);
        if (line.fd < 0)
            return false;
        if (line.fd >= FD_SETSIZE) {
            warn("Input pin %d: its event descriptor %d does not fit the socket set", line.pin, line.fd);
            return false;
        }
    }
    return true;
}

CountedInput* countedInputAt(Counters& counters, const _gpio& record)
{
    if (record.bit < 0 || static_cast<std::size_t>(record.bit) >= counters.atBit.size())
        return nullptr;
    const int at = counters.atBit[static_cast<std::size_t>(record.bit)];
    if (at == 0)
        return nullptr;
    CountedInput& input = counters.inputs[static_cast<std::size_t>(at - 1)];
    return input.pin == record.pin ? &input : nullptr;
}

bool countersApply(Counters& counters, CountedLine& line, const EdgeEvent* events, int count)
{
    bool lost = false;
    for (int i = 0; i < count; i++) {
        const EdgeEvent& event = events[i];
        // By distance, not by sign: an event stamped before the last one
        // (a clock stepped back) is no bounce of it.
        if (line.accepted && std::llabs(event.timestampNs - line.lastNs) < counters.debounceNs)
            continue;
        // Watched for both, a line's edges alternate: two rising ones in a
        // row had a falling one between them that the queue dropped.
        if (counters.watched == EdgeKinds::Both && line.accepted && line.lastRising == event.rising)
            lost = true;
        line.accepted = true;
        line.lastRising = event.rising;
        line.lastNs = event.timestampNs;
        const bool counted = counts(counters.counted, event.rising);
        for (std::size_t index : line.inputs) {
            CountedInput& input = counters.inputs[index];
            if (counted)
                input.count++;
            if (event.rising)
                input.latched = true;
        }
    }
    return lost;
}

void countersPublish(const Counters& counters, modbus_mapping_t* mapping)
{
    for (const CountedInput& input : counters.inputs) {
        if (countLowRegister(input.bit) < mapping->nb_input_registers) {
            mapping->tab_input_registers[countHighRegister(input.bit)] = static_cast<uint16_t>(input.count >> 16);
            mapping->tab_input_registers[countLowRegister(input.bit)] = static_cast<uint16_t>(input.count & 0xffff);
        }
        if (input.latched && input.bit < mapping->nb_input_bits)
            mapping->tab_input_bits[input.bit] = 1;
    }
}

int countersAddTo(const Counters& counters, fd_set& set, int fdmax)
{
    for (const CountedLine& line : counters.lines) {
        if (line.fd < 0)
            continue;
        FD_SET(line.fd, &set);
        fdmax = std::max(fdmax, line.fd);
    }
    return fdmax;
}

bool countersTake(Counters& counters, const Gpio& gpio, const fd_set& ready, modbus_mapping_t* mapping)
{
    bool taken = false;
    for (CountedLine& line : counters.lines) {
        if (line.fd < 0 || !FD_ISSET(line.fd, &ready))
            continue;
        taken = true;
        bool lost = false;
        bool full = false;
        for (int reads = 0; reads < kReadsPerTurn; reads++) {
            EdgeEvent events[kEventsPerRead];
            const int got = gpio.backend->readEdges(gpio.context, line.pin, events, kEventsPerRead);
            if (got < 0)
                return false;
            // The kernel keeps kKernelEventQueue events a line and drops
            // what comes after them without a trace: a read that finds the
            // queue full is the one sign of a burst that overflowed it,
            // which a pair of edges of the same kind misses when an even
            // number went.
            if (reads == 0 && got >= kKernelEventQueue)
                full = true;
            if (countersApply(counters, line, events, got))
                lost = true;
            if (got < kEventsPerRead)
                break;
        }
        if (lost)
            std::printf("Input pin %d: edge events lost (queue overflow)\n", line.pin);
        else if (full)
            std::printf("Input pin %d: edge events may have been lost (the kernel's queue of %d was full)\n",
                        line.pin, kKernelEventQueue);
    }
    if (taken)
        countersPublish(counters, mapping);
    return true;
}

void countersAnswered(Counters& counters, const uint8_t* frame, int length, modbus_mapping_t* mapping)
{
    if (counters.inputs.empty() || length < kMbapLength + 5 || frame[kMbapLength] != MODBUS_FC_READ_DISCRETE_INPUTS)
        return;
    const int first = word(frame + kMbapLength + 1) - mapping->start_input_bits;
    const int quantity = word(frame + kMbapLength + 3);
    // One the reply refused covered nothing it read.
    if (first < 0 || quantity < 1 || quantity > MODBUS_MAX_READ_BITS || first + quantity > mapping->nb_input_bits)
        return;
    for (CountedInput& input : counters.inputs) {
        if (input.latched && input.bit >= first && input.bit < first + quantity) {
            input.latched = false;
            mapping->tab_input_bits[input.bit] = static_cast<uint8_t>(input.level);
        }
    }
}
