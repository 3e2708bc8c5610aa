#include "gpio_chardev.h"

#include <fcntl.h>
#include <poll.h>

#include <gpiod.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "gpio_chips.h"
#include "gpio_header.h"

namespace {

constexpr int kNoMode = -1;

// Lines requested together, all of one direction: one ioctl reads or
// drives every one of them. A v1 request holds at most
// GPIOD_LINE_BULK_MAX_LINES lines, so a long map makes several.
struct Group {
    gpiod_line_bulk bulk;
    bool output = false;
    bool held = false;  // false once released for a line's change of mode
    std::vector<int> offsets;  // by place in the request
    // The levels of one readMany or writeMany, valid while stamp is the
    // pass's.
    int values[GPIOD_LINE_BULK_MAX_LINES] = {};
    unsigned stamp = 0;
};

struct Line {
    int mode = kNoMode;  // the last mode set; kNoMode for a line of no pin
    int pin = 0;         // the pin that set it, for the messages
    gpiod_line* line = nullptr;  // while requested
    bool watched = false;        // requested alone, for its edges
    int group = -1;              // else the group it is requested in
    unsigned place = 0;          // and its place there
    int value = 0;               // an output's level last driven
};

struct Chardev {
    Chardev() = default;
    Chardev(const Chardev&) = delete;
    Chardev& operator=(const Chardev&) = delete;
    // Before the chip closes, which would release them too: the requests
    // are this backend's to give back.
    ~Chardev()
    {
        for (Group& group : groups)
            if (group.held)
                gpiod_line_release_bulk(&group.bulk);
        for (Line& line : lines)
            if (line.watched && line.line != nullptr)
                gpiod_line_release(line.line);
    }

    std::unique_ptr<gpiod_chip, ChipCloser> chip;
    bool header = false;  // pins are header pins, not line offsets
    std::string text;     // the chip as gpiodetect shows it, for messages
    std::vector<Line> lines;  // by line offset
    std::vector<Group> groups;
    // A mode recorded whose line is not requested yet: commitModes
    // requests it, or the first read or write when no commit came.
    bool pending = false;
    unsigned stamp = 0;  // of the current readMany or writeMany
};

Chardev& chardevOf(void* context)
{
    return *static_cast<Chardev*>(context);
}

int lineOf(const Chardev& chardev, int pin, std::string& why)
{
    return chardevLineOf(chardev.header, static_cast<int>(chardev.lines.size()), chardev.text, pin, why);
}

std::string pinText(const Chardev& chardev, int pin, int offset)
{
    return chardevPinText(chardev.header, pin, offset, chardev.text);
}

std::string pinText(const Chardev& chardev, int offset)
{
    return pinText(chardev, chardev.lines[offset].pin, offset);
}

// The line of a pin whose mode has been set; null for any other pin, which
// the refresh never touches.
Line* heldLine(Chardev& chardev, int pin, int& offset)
{
    std::string why;
    offset = lineOf(chardev, pin, why);
    if (offset < 0 || chardev.lines[offset].line == nullptr)
        return nullptr;
    return &chardev.lines[offset];
}

void reportBusy(const Chardev& chardev, int offset, gpiod_line* line)
{
    const char* consumer = gpiod_line_update(line) == 0 ? gpiod_line_consumer(line) : nullptr;
    warn("%s", chardevHeldText(pinText(chardev, offset), consumer).c_str());
}

// Gives back a group's request; its lines are requested again, in the
// modes they have then, by the next commit.
void releaseGroup(Chardev& chardev, Group& group)
{
    if (!group.held)
        return;
    gpiod_line_release_bulk(&group.bulk);
    group.held = false;
    for (const int offset : group.offsets) {
        chardev.lines[offset].line = nullptr;
        chardev.lines[offset].group = -1;
    }
    chardev.pending = true;
}

void releaseLine(Chardev& chardev, Line& line)
{
    if (line.watched) {
        gpiod_line_release(line.line);
        line.line = nullptr;
        line.watched = false;
    } else if (line.group >= 0) {
        releaseGroup(chardev, chardev.groups[line.group]);
    }
}

bool heldAs(const Chardev& chardev, const Line& line, bool input)
{
    if (line.watched)
        return input;
    return chardev.groups[line.group].output != input;
}

bool chardevSetMode(void* context, int pin, int mode)
{
    Chardev& chardev = chardevOf(context);
    std::string why;
    const int offset = lineOf(chardev, pin, why);
    if (offset < 0) {
        warn("%s", why.c_str());
        return false;
    }
    const bool input = mode == kModeInput;
    Line& line = chardev.lines[offset];
    // A pin the map lists again keeps its line and takes the later mode,
    // as it does on the other backends: a line held in another direction
    // is given back and requested again in the new one.
    if (line.line != nullptr) {
        if (!heldAs(chardev, line, input)) {
            releaseLine(chardev, line);
            line.value = 0;
            chardev.pending = true;
        }
        line.mode = mode;
        line.pin = pin;
        return true;
    }

    // The request comes later, with the other lines; a line that another
    // consumer holds is found now all the same, so that the refusal names
    // it as soon as the map reaches it.
    gpiod_line* info = gpiod_chip_get_line(chardev.chip.get(), static_cast<unsigned>(offset));
    if (info == nullptr) {
        warnErrno("cannot get %s", pinText(chardev, pin, offset).c_str());
        return false;
    }
    line.pin = pin;
    if (gpiod_line_update(info) == 0 && gpiod_line_is_used(info)) {
        reportBusy(chardev, offset, info);
        return false;
    }
    // Outputs start low, as their coils start at 0.
    if (line.mode != mode)
        line.value = 0;
    line.mode = mode;
    chardev.pending = true;
    return true;
}

// Requests offsets, all inputs or all outputs, together; outputs at the
// levels they last had, low for a new one, as their coils start at 0.
bool requestGroup(Chardev& chardev, const std::vector<int>& offsets, bool output)
{
    Group group;
    group.output = output;
    group.offsets = offsets;
    gpiod_line_bulk_init(&group.bulk);
    int values[GPIOD_LINE_BULK_MAX_LINES] = {};
    for (const int offset : offsets) {
        gpiod_line* line = gpiod_chip_get_line(chardev.chip.get(), static_cast<unsigned>(offset));
        if (line == nullptr) {
            warnErrno("cannot get %s", pinText(chardev, offset).c_str());
            return false;
        }
        values[gpiod_line_bulk_num_lines(&group.bulk)] = chardev.lines[offset].value;
        gpiod_line_bulk_add(&group.bulk, line);
    }
    const int requested = output ? gpiod_line_request_bulk_output(&group.bulk, kChardevConsumer, values)
                                 : gpiod_line_request_bulk_input(&group.bulk, kChardevConsumer);
    if (requested != 0) {
        const int error = errno;
        // Taken since its mode was set: the one that is, by name.
        if (error == EBUSY) {
            for (unsigned i = 0; i < gpiod_line_bulk_num_lines(&group.bulk); ++i) {
                gpiod_line* line = gpiod_line_bulk_get_line(&group.bulk, i);
                if (gpiod_line_update(line) == 0 && gpiod_line_is_used(line)) {
                    reportBusy(chardev, offsets[i], line);
                    return false;
                }
            }
        }
        const std::string others =
            offsets.size() > 1 ? " and " + std::to_string(offsets.size() - 1) + " more lines" : "";
        warn("cannot request %s%s as %s: %s", pinText(chardev, offsets[0]).c_str(), others.c_str(),
             output ? "outputs" : "inputs", std::strerror(error));
        return false;
    }
    group.held = true;
    const int index = static_cast<int>(chardev.groups.size());
    for (unsigned i = 0; i < offsets.size(); ++i) {
        Line& line = chardev.lines[offsets[i]];
        line.line = gpiod_line_bulk_get_line(&group.bulk, i);
        line.group = index;
        line.place = i;
    }
    chardev.groups.push_back(group);
    return true;
}

// Requests every line whose mode is set and that is not requested yet:
// the plain inputs together, the outputs together.
bool chardevCommitModes(void* context)
{
    Chardev& chardev = chardevOf(context);
    if (!chardev.pending)
        return true;
    for (const bool output : {false, true}) {
        std::vector<int> offsets;
        for (int offset = 0; offset < static_cast<int>(chardev.lines.size()); ++offset) {
            const Line& line = chardev.lines[offset];
            if (line.mode == kNoMode || line.line != nullptr || (line.mode != kModeInput) != output)
                continue;
            offsets.push_back(offset);
            if (offsets.size() == GPIOD_LINE_BULK_MAX_LINES) {
                if (!requestGroup(chardev, offsets, output))
                    return false;
                offsets.clear();
            }
        }
        if (!offsets.empty() && !requestGroup(chardev, offsets, output))
            return false;
    }
    chardev.pending = false;
    return true;
}

bool chardevReadMany(void* context, const int* pins, int* levels, int count)
{
    Chardev& chardev = chardevOf(context);
    if (chardev.pending && !chardevCommitModes(context))
        return false;
    ++chardev.stamp;
    for (int i = 0; i < count; ++i) {
        int offset = 0;
        const Line* line = heldLine(chardev, pins[i], offset);
        if (line == nullptr) {
            levels[i] = 0;
            continue;
        }
        if (line->watched) {
            levels[i] = gpiod_line_get_value(line->line);
            if (levels[i] < 0) {
                warnErrno("cannot read %s", pinText(chardev, offset).c_str());
                return false;
            }
            continue;
        }
        // Read once a pass, whichever of its lines comes first. One line
        // of a group is never read by itself: libgpiod 1.6 would answer
        // with the level of the request's first line.
        Group& group = chardev.groups[line->group];
        if (group.stamp != chardev.stamp) {
            if (gpiod_line_get_value_bulk(&group.bulk, group.values) != 0) {
                warnErrno("cannot read %s", pinText(chardev, offset).c_str());
                return false;
            }
            group.stamp = chardev.stamp;
        }
        levels[i] = group.values[line->place];
    }
    return true;
}

int chardevRead(void* context, int pin)
{
    int level = 0;
    return chardevReadMany(context, &pin, &level, 1) ? level : -1;
}

bool chardevWriteMany(void* context, const int* pins, const int* values, int count)
{
    Chardev& chardev = chardevOf(context);
    if (chardev.pending && !chardevCommitModes(context))
        return false;
    ++chardev.stamp;
    for (int i = 0; i < count; ++i) {
        int offset = 0;
        const Line* line = heldLine(chardev, pins[i], offset);
        if (line == nullptr)
            continue;
        if (line->watched || !chardev.groups[line->group].output) {
            warn("cannot drive %s: it is an input", pinText(chardev, offset).c_str());
            return false;
        }
        // A request's lines are driven all at once: the ones not written
        // in this pass keep the levels they were last given.
        Group& group = chardev.groups[line->group];
        if (group.stamp != chardev.stamp) {
            for (unsigned place = 0; place < group.offsets.size(); ++place)
                group.values[place] = chardev.lines[group.offsets[place]].value;
            group.stamp = chardev.stamp;
        }
        group.values[line->place] = values[i] != 0 ? 1 : 0;
    }
    for (Group& group : chardev.groups) {
        if (!group.held || group.stamp != chardev.stamp)
            continue;
        if (gpiod_line_set_value_bulk(&group.bulk, group.values) != 0) {
            // The first line this pass changes, as the one that was meant.
            unsigned place = 0;
            while (place + 1 < group.offsets.size()
                   && group.values[place] == chardev.lines[group.offsets[place]].value)
                ++place;
            warnErrno("cannot drive %s", pinText(chardev, group.offsets[place]).c_str());
            return false;
        }
        for (unsigned place = 0; place < group.offsets.size(); ++place)
            chardev.lines[group.offsets[place]].value = group.values[place];
    }
    return true;
}

bool chardevWrite(void* context, int pin, int value)
{
    return chardevWriteMany(context, &pin, &value, 1);
}

int chardevWatchEdges(void* context, int pin, EdgeKinds kinds)
{
    Chardev& chardev = chardevOf(context);
    std::string why;
    const int offset = lineOf(chardev, pin, why);
    if (offset < 0) {
        warn("%s", why.c_str());
        return -1;
    }
    Line& line = chardev.lines[offset];
    if (line.mode != kModeInput) {
        warn("%s is not an input: its edges cannot be watched", pinText(chardev, pin, offset).c_str());
        return -1;
    }
    // A line already requested plainly (or for other edges) is given
    // back first: one request cannot be both.
    if (line.line != nullptr)
        releaseLine(chardev, line);
    gpiod_line* requested = gpiod_chip_get_line(chardev.chip.get(), static_cast<unsigned>(offset));
    if (requested == nullptr) {
        warnErrno("cannot get %s", pinText(chardev, offset).c_str());
        return -1;
    }
    const int status = kinds == EdgeKinds::Rising    ? gpiod_line_request_rising_edge_events(requested, kChardevConsumer)
                       : kinds == EdgeKinds::Falling ? gpiod_line_request_falling_edge_events(requested, kChardevConsumer)
                                                     : gpiod_line_request_both_edges_events(requested, kChardevConsumer);
    if (status != 0) {
        const int error = errno;
        if (error == EBUSY)
            reportBusy(chardev, offset, requested);
        else
            warn("cannot watch %s for edges: %s", pinText(chardev, offset).c_str(), std::strerror(error));
        return -1;
    }
    line.line = requested;
    line.watched = true;
    line.group = -1;
    // The kernel makes it close-on-exec; an older one might not.
    const int fd = gpiod_line_event_get_fd(requested);
    const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFD);
    if (flags < 0 || ((flags & FD_CLOEXEC) == 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)) {
        warnErrno("cannot make the events of %s close-on-exec", pinText(chardev, offset).c_str());
        releaseLine(chardev, line);
        return -1;
    }
    return fd;
}

int chardevReadEdges(void* context, int pin, EdgeEvent* events, int max)
{
    Chardev& chardev = chardevOf(context);
    int offset = 0;
    const Line* line = heldLine(chardev, pin, offset);
    if (line == nullptr || !line->watched) {
        warn("%s is not watched for edges",
             offset < 0 ? ("pin " + std::to_string(pin)).c_str() : pinText(chardev, pin, offset).c_str());
        return -1;
    }
    if (max <= 0)
        return 0;
    pollfd waiting = {gpiod_line_event_get_fd(line->line), POLLIN, 0};
    const int ready = poll(&waiting, 1, 0);
    if (ready < 0 && errno != EINTR) {
        warnErrno("cannot wait for the edges of %s", pinText(chardev, offset).c_str());
        return -1;
    }
    if (ready <= 0)
        return 0;
    // The kernel queues 16 events a line for the v1 interface; a read
    // takes every one that waits, up to the buffer.
    gpiod_line_event taken[GPIOD_LINE_BULK_MAX_LINES];
    const int wanted = max < GPIOD_LINE_BULK_MAX_LINES ? max : GPIOD_LINE_BULK_MAX_LINES;
    const int count = gpiod_line_event_read_multiple(line->line, taken, static_cast<unsigned>(wanted));
    if (count < 0) {
        warnErrno("cannot read the edges of %s", pinText(chardev, offset).c_str());
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        events[i].rising = taken[i].event_type == GPIOD_LINE_EVENT_RISING_EDGE;
        events[i].timestampNs = static_cast<long long>(taken[i].ts.tv_sec) * 1000000000LL + taken[i].ts.tv_nsec;
    }
    return count;
}

void chardevClose(void* context)
{
    delete static_cast<Chardev*>(context);
}

GpioOpened chardevOpen(const std::string& target, void** context, std::string& absence)
{
    std::string path;
    std::unique_ptr<gpiod_chip, ChipCloser> chip;
    std::string why;
    const GpioOpened found = chardevFindChip(target, path, chip, why);
    if (found == GpioOpened::Absent) {
        absence = why;
        return found;
    }
    if (found == GpioOpened::Failed) {
        if (!why.empty())
            warn("%s", why.c_str());
        return found;
    }
    auto chardev = std::make_unique<Chardev>();
    chardev->text = chipText(chip.get());
    chardev->lines.assign(gpiod_chip_num_lines(chip.get()), Line());
    chardev->header = target.empty();
    chardev->chip = std::move(chip);
    *context = chardev.release();
    return GpioOpened::Yes;
}

}  // namespace

const GpioBackend kChardevBackend = {true,
                                     chardevOpen,
                                     chardevSetMode,
                                     chardevRead,
                                     chardevWrite,
                                     chardevClose,
                                     chardevCommitModes,
                                     chardevReadMany,
                                     chardevWriteMany,
                                     chardevWatchEdges,
                                     chardevReadEdges};

GpioOpened chardevFindChip(const std::string& target, std::string& path,
                           std::unique_ptr<gpiod_chip, ChipCloser>& chip, std::string& why)
{
    const ChipFound found = chipPathOf(target, path, why);
    if (found == ChipFound::Absent)
        return GpioOpened::Absent;
    if (found == ChipFound::Failed)
        return GpioOpened::Failed;
    chip.reset(gpiod_chip_open(path.c_str()));
    if (!chip) {
        why = chipOpenError(path, errno);
        return GpioOpened::Failed;
    }
    return GpioOpened::Yes;
}

int chardevLineOf(bool header, int lines, const std::string& chip, int pin, std::string& why)
{
    if (!header) {
        if (pin >= 0 && pin < lines)
            return pin;
        why = pinBeyondUnits(pin, "line", chip, lines);
        return -1;
    }
    const int gpio = headerGpio(pin);
    if (gpio == kHeaderOffPins)
        why = headerPinWithoutGpio(pin);
    else if (gpio == kHeaderPower)
        why = headerPinWithoutGpio(pin) + ", it has no GPIO line";
    else if (gpio >= lines)
        why = "header pin " + std::to_string(pin) + " is GPIO " + std::to_string(gpio) + ", beyond the "
              + std::to_string(lines) + " lines of " + chip;
    else
        return gpio;
    return -1;
}

std::string chardevPinText(bool header, int pin, int offset, const std::string& chip)
{
    return (header ? "header pin " : "pin ") + std::to_string(pin) + " (line " + std::to_string(offset) + " of "
           + chip + ")";
}

std::string chardevHeldText(const std::string& pin, const char* consumer)
{
    // The holder named, which is what the operator has to go after.
    if (consumer != nullptr && *consumer != '\0')
        return pin + " is held by another consumer, '" + consumer + "'";
    return pin + " is held by another consumer";
}
