#include "map_check.h"
#include "tls.h"

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <gpiod.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "file_handles.h"
#include "gpio_chardev.h"
#include "gpio_chips.h"
#include "gpio_header.h"
#include "gpio_sim.h"
#include "memory_stream.h"
#include "pinmap.h"
#include "server.h"

namespace {

std::string counted(int count, const char* one, const char* many)
{
    std::string text = std::to_string(count);
    text += ' ';
    text += count == 1 ? one : many;
    return text;
}

// "PATH:N" for a line of the map, "PATH" for the map as a whole (line 0).
std::string placeOf(const std::string& path, long line)
{
    return line > 0 ? path + ":" + std::to_string(line) : path;
}

// Why the backend cannot drive pin; empty when it can or there is nothing
// to tell.
std::string undrivable(const DrivablePins& pins, int pin)
{
    if (!pins.known)
        return "";
    int offset = pin;
    if (pins.header) {
        std::string why = headerPinWithoutGpio(pin);
        if (headerGpio(pin) == kHeaderPower)
            why += ", not a GPIO: the bridge cannot drive it";
        if (!why.empty() || !pins.chip)
            return why;
        // The GPIO beyond the chip's lines, in the backend's own words.
        offset = chardevLineOf(true, pins.count, pins.text, pin, why);
        if (offset < 0)
            return why;
    } else if (pin < 0 || pin >= pins.count) {
        return pinBeyondUnits(pin, pins.lines ? "line" : "pin", pins.text, pins.count);
    }
    const auto holder = pins.held.find(offset);
    if (!pins.chip || holder == pins.held.end())
        return "";
    return chardevHeldText(chardevPinText(pins.header, pin, offset, pins.text), holder->second.c_str());
}

// The lines and the holders of the chip at path, opened as the bridge opens
// it. No line is requested: their information is read, nothing changes on
// the pins. With known false, unknown says why.
DrivablePins openedChipPins(const std::string& path, bool header, std::string& unknown)
{
    DrivablePins pins;
    pins.header = header;
    pins.lines = !header;
    pins.known = false;
    std::unique_ptr<gpiod_chip, ChipCloser> chip(gpiod_chip_open(path.c_str()));
    if (!chip) {
        unknown = chipOpenError(path, errno);
        return pins;
    }
    const unsigned int lines = gpiod_chip_num_lines(chip.get());
    pins.count = static_cast<int>(std::min<unsigned int>(lines, INT_MAX));
    pins.text = chipText(chip.get());
    pins.chip = true;
    pins.known = true;
    for (unsigned int offset = 0; offset < lines; ++offset) {
        gpiod_line* line = gpiod_chip_get_line(chip.get(), offset);
        if (line == nullptr || !gpiod_line_is_used(line))
            continue;
        const char* consumer = gpiod_line_consumer(line);
        if (consumer != nullptr && std::strcmp(consumer, kChardevConsumer) == 0)
            continue;
        pins.held[static_cast<int>(offset)] = consumer != nullptr ? consumer : "";
    }
    return pins;
}

// The lines of the chip that chardev:CHIP names, found as the backend finds
// it.
DrivablePins chipPins(const std::string& target, std::string& unknown)
{
    std::string path;
    if (chipPathOf(target, path, unknown) != ChipFound::Yes) {
        if (unknown.empty())
            unknown = "the GPIO chips cannot be listed";
        DrivablePins pins;
        pins.lines = true;
        pins.known = false;
        return pins;
    }
    return openedChipPins(path, false, unknown);
}

std::string pinListText(const std::vector<int>& pins)
{
    if (pins.empty())
        return "none";
    std::string text;
    for (int pin : pins)
        text += (text.empty() ? "" : ", ") + std::to_string(pin);
    return text;
}

const char* edgeText(EdgeKinds kinds)
{
    switch (kinds) {
    case EdgeKinds::Rising:
        return "rising edges";
    case EdgeKinds::Falling:
        return "falling edges";
    case EdgeKinds::Both:
        return "both edges";
    }
    return "?";
}

// The fail-safe and counter settings of options against the map's
// records: listed on out when either is asked for, and each pin the daemon
// would refuse warned in its words, through warn.
template <typename Warn>
void checkPinSettings(const Options& options, const std::vector<_gpio>& records, bool edgesAvailable,
                      std::FILE* out, const Warn& warn)
{
    const bool counting = options.countAll || !options.countPins.empty();
    if (usesExtraRegisters(options)) {
        if (options.failsafe > 0)
            std::fprintf(out, "fail-safe: %d s, fed by %s; safe high: %s; safe hold: %s\n", options.failsafe,
                         options.failsafeFeed == FailsafeFeed::Writes ? "writes" : "every request",
                         pinListText(options.safeHigh).c_str(), pinListText(options.safeHold).c_str());
        else
            std::fprintf(out, "fail-safe: off\n");
        std::vector<int> counted = options.countPins;
        if (options.countAll)
            for (const _gpio& record : records)
                if (record.direction == "I" && !pinNamed(counted, record.pin))
                    counted.push_back(record.pin);
        if (counting)
            std::fprintf(out, "counted inputs: %s (%s, debounce %d ms)\n", pinListText(counted).c_str(),
                         edgeText(options.countEdge), options.debounceMs);
        else
            std::fprintf(out, "counted inputs: none\n");
    }
    if (options.failsafe > 0 && options.failsafe < kShortestFailsafe)
        warn("a fail-safe time-out of " + std::to_string(options.failsafe) + " s is shorter than "
             + std::to_string(kShortestFailsafe) + " s: a single late answer or retry of a master trips it");
    // The daemon's own refusals, every one rather than the first.
    for (const std::string& problem : pinOptionProblems(options, records, edgesAvailable))
        warn(problem);
}

// What checkStartUp checks beyond the map: the options, and whether the
// backend has edge events.
struct OptionsCheck {
    const Options* options;
    bool edgesAvailable;
};

// The check proper; warnings is what was found before the map was read.
// settings null: the map alone.
int checkRecords(const std::string& path, const DrivablePins& pins, int warnings, std::FILE* out, std::FILE* err,
                 const OptionsCheck* settings = nullptr)
{
    // The reader's messages are warnings too: counted, then passed on.
    MemoryStream readerErr;
    if (!readerErr.stream()) {
        std::fprintf(err, "pinbridge: open_memstream: %s\n", std::strerror(errno));
        return warnings + 1;
    }
    PinMapRead read;
    read.out = nullptr;
    read.err = readerErr.stream();
    read.checking = true;
    readPinMap(path, read);
    const std::vector<_gpio>& records = read.records;
    const std::vector<long>& lines = read.lines;
    warnings += readerErr.passOn(err);

    const auto warn = [&](long line, const std::string& what) {
        std::fprintf(err, "%s: %s\n", placeOf(path, line).c_str(), what.c_str());
        ++warnings;
    };

    // The first record of each pin, discrete input and coil.
    std::map<int, std::size_t> pinFirst;
    std::map<int, std::size_t> inputFirst;
    std::map<int, std::size_t> coilFirst;
    int inputs = 0;
    int coils = 0;
    int idle = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const _gpio& record = records[i];
        const long line = lines[i];
        const std::string pin = std::to_string(record.pin);
        const std::string bit = std::to_string(record.bit);
        const bool input = record.direction == "I";
        const bool output = record.direction == "O";

        std::string listed = "line ";
        listed += std::to_string(line);
        listed += ": pin ";
        listed += pin;
        listed += ", direction ";
        if (input)
            listed += "I: discrete input " + bit;
        else if (output)
            listed += "O: coil " + bit;
        else
            listed += quotedField(record.direction) + ": output mode, never refreshed (bit " + bit + " unused)";
        std::fprintf(out, "%s\n", listed.c_str());
        inputs += input ? 1 : 0;
        coils += output ? 1 : 0;
        idle += input || output ? 0 : 1;

        if (!input && !output)
            warn(line, "direction " + quotedField(record.direction) + " is not I, O or N: pin " + pin
                           + " is put into output mode and never read or driven");
        const auto [pinAt, pinNew] = pinFirst.emplace(record.pin, i);
        if (!pinNew)
            warn(line, "pin " + pin + " is mapped again"
                           + " (first on line " + std::to_string(lines[pinAt->second]) + ")"
                           + "; its mode is that of its last entry");
        // Discrete inputs and coils are tables of their own: input 0 and
        // coil 0 are different bits.
        if (input || output) {
            std::map<int, std::size_t>& first = input ? inputFirst : coilFirst;
            const auto [bitAt, bitNew] = first.emplace(record.bit, i);
            if (!bitNew) {
                const _gpio& earlier = records[bitAt->second];
                warn(line, std::string(input ? "discrete input " : "coil ") + bit + " is mapped again (first to pin "
                               + std::to_string(earlier.pin) + " on line " + std::to_string(lines[bitAt->second])
                               + ")");
            }
        }

        const std::string why = undrivable(pins, record.pin);
        if (!why.empty())
            warn(line, why);
    }

    // A map that cannot be opened is one mistake, almost always a wrong
    // path, and not also one without records.
    if (read.openError != 0)
        warn(0, std::string(std::strerror(read.openError)) + "; the bridge would serve no pin");
    else if (records.empty() && !read.unread)
        warn(0, "the map makes no record; the bridge would serve no pin");
    if (settings != nullptr)
        checkPinSettings(*settings->options, records, settings->edgesAvailable, out, [&](const std::string& what) {
            std::fprintf(err, "pinbridge: %s\n", what.c_str());
            ++warnings;
        });

    std::fprintf(out, "%s: %s, %s, %d never refreshed; %s\n", counted(static_cast<int>(records.size()), "record",
                 "records").c_str(), counted(inputs, "discrete input", "discrete inputs").c_str(),
                 counted(coils, "coil", "coils").c_str(), idle, counted(warnings, "warning", "warnings").c_str());
    return warnings;
}

}  // namespace

DrivablePins drivablePins(const GpioChoice& choice, std::string& unknown)
{
    DrivablePins pins;
    switch (choice.kind) {
    case GpioKind::Auto:
    case GpioKind::WiringPi:
        pins.header = true;
        break;
    case GpioKind::Chardev:
        if (!choice.target.empty())
            return chipPins(choice.target, unknown);
        pins.header = true;
        break;
    case GpioKind::Sim:
        pins.count = kSimPins;
        pins.text = "the simulated header";
        break;
    }
    if (pins.header)
        pins.text = "the 40-pin header";
    return pins;
}

int checkPinMap(const std::string& path, const DrivablePins& pins, std::FILE* out, std::FILE* err)
{
    return checkRecords(path, pins, 0, out, err);
}

int checkPinMap(const std::string& path, const GpioChoice& choice, std::FILE* out, std::FILE* err)
{
    std::string unknown;
    const DrivablePins pins = drivablePins(choice, unknown);
    int warnings = 0;
    if (!pins.known) {
        std::fprintf(err, "pinbridge: %s; the pins are not checked against the chip\n", unknown.c_str());
        ++warnings;
    }
    // Counted in the summary line too.
    return checkRecords(path, pins, warnings, out, err);
}

std::string listenRefusal(const std::string& address)
{
    // Parsed as the bridge parses it, on port 0: a running bridge that
    // holds the port does not stand in the way.
    sockaddr_storage listening;
    std::string why;
    if (!listenAddress(address, listening, why))
        return "cannot listen on " + address + ": " + why;
    const socklen_t length = listening.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);

    // Made as the bridge makes its socket: a "::" one takes IPv4 as well.
    const FileDescriptor bound(socket(listening.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!bound.valid())
        return "cannot listen on " + address + ": " + std::strerror(errno);
    const int off = 0;
    if (listening.ss_family == AF_INET6
        && setsockopt(bound.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == -1)
        return "cannot listen on " + address + ": " + std::strerror(errno);
    if (bind(bound.get(), reinterpret_cast<const sockaddr*>(&listening), length) == -1) {
        const int error = errno;
        if (error == EADDRNOTAVAIL)
            return address + " is not an address of this machine: the bridge cannot listen on it ("
                   + std::strerror(error) + ")";
        return "cannot listen on " + address + ": " + std::strerror(error);
    }
    // The bridge's socket would come about here, after the few descriptors
    // its backend holds.
    if (bound.get() >= FD_SETSIZE)
        return "cannot listen on " + address + ": socket " + std::to_string(bound.get())
               + " does not fit the socket set";
    return "";
}

namespace {

// The TLS files as the daemon loads them (readable, the key the
// certificate's, the CA and the revocation list loaded, the roles file's
// syntax), and the certificate's subject and end; warn counts what the
// daemon would refuse, and an expired certificate, which every master
// would.
template <typename Warn>
void checkTls(const Options& options, std::FILE* out, const Warn& warn)
{
    TlsServer server;
    std::string why;
    if (tlsOpen(options.tls, server, why) != 0)
        warn(why);
    TlsCertificateFacts facts;
    if (!tlsCertificateFacts(options.tls.cert, facts, why))
        return;  // tlsOpen has said why
    std::fprintf(out, "TLS on port %d%s: %s, valid until %s\n", options.tlsPort,
                 options.tlsOnly ? " only" : "", facts.subject.c_str(), facts.notAfter.c_str());
    if (facts.expired)
        warn(options.tls.cert + ": the certificate expired on " + facts.notAfter);
}

}  // namespace

int checkStartUp(const Options& options, std::FILE* out, std::FILE* err)
{
    const GpioChoice& choice = options.gpio;
    int warnings = 0;
    const auto warn = [&](const std::string& what) {
        std::fprintf(err, "pinbridge: %s\n", what.c_str());
        ++warnings;
    };

    const GpioProbe probe = gpioProbe(choice);
    std::string unknown;
    DrivablePins pins;
    if (!probe.opens) {
        // Said on standard error already when empty, and counted all the
        // same: the daemon would end there.
        const bool offsets = choice.kind == GpioKind::Chardev && !choice.target.empty();
        if (probe.refusal.empty())
            ++warnings;
        else
            warn(probe.refusal + (offsets ? "; the pins are not checked against the chip" : ""));
        // Judged against what the choice names, as far as that goes
        // without the backend: the header's table, the simulated header.
        if (offsets) {
            pins.lines = true;
            pins.known = false;
        } else {
            pins = drivablePins(choice, unknown);
        }
    } else if (probe.kind == GpioKind::Chardev) {
        pins = openedChipPins(probe.chip, choice.target.empty(), unknown);
        if (!pins.known)
            warn(unknown + "; the pins are not checked against the chip");
    } else {
        GpioChoice taken = choice;
        taken.kind = probe.kind;
        pins = drivablePins(taken, unknown);
    }

    const std::string refused = listenRefusal(options.listen);
    if (!refused.empty())
        warn(refused);
    if (!options.tls.cert.empty())
        checkTls(options, out, warn);
    // Only the character device has edge events, whichever way it was
    // chosen.
    const OptionsCheck settings{&options, probe.opens && probe.kind == GpioKind::Chardev};
    return checkRecords(options.config, pins, warnings, out, err, &settings);
}
