#include "pinmap.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_handles.h"
#include "file_kind.h"
#include "line_reader.h"
#include "splitter.h"

namespace {

void writeLine(std::FILE* out, const std::string& text)
{
    if (out == nullptr)
        return;
    // fwrite, not printf: the echo repeats the fields byte for byte.
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

// A refused line as a message can show it: a NUL byte would end the
// message there on a terminal and in the journal.
std::string shown(const std::string& line)
{
    std::string text;
    for (const char c : line) {
        if (c == '\0')
            text += "\\0";
        else
            text += c;
    }
    return text;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Lines a writer of the map means as no entry: blank ones, and comments.
// The reader knows no comments; a '#' line is passed over only because it
// lacks the two commas of an entry, and one that has them is an entry.
bool blankOrComment(const std::string& line)
{
    std::size_t first = 0;
    while (first < line.size() && isBlank(line[first]))
        ++first;
    return first == line.size() || line[first] == '#';
}

// Whether strtol takes the whole field: blanks around the digits (the '\r'
// of a CR-LF map) change nothing of what is read.
bool isNumber(const std::string& field)
{
    const char* const start = field.c_str();
    char* end = nullptr;
    std::strtol(start, &end, 10);
    if (end == start)
        return false;
    for (; *end != '\0'; ++end)
        if (!isBlank(*end))
            return false;
    return true;
}

// Appends the records of the map's entries, up to kMaxPinMapEntries.
void readEntries(std::FILE* file, const std::string& path, PinMapRead& into)
{
    std::FILE* const err = into.err;
    _gpio entry;
    int kept = 0;
    ReadBoundedLines(file, path, err, [&](const TextLine& read) {
        // The part of a line that came before the signal is no entry.
        if (into.interrupted)
            return false;
        const std::string line(read.text);
        // Refused whatever else the line holds: the fields would be read
        // only up to the NUL, the echo would repeat it.
        if (line.find('\0') != std::string::npos) {
            std::fprintf(err, "%s:%ld: NUL byte in the line, entry refused: %s\n", path.c_str(), read.number,
                         shown(line).c_str());
            return true;
        }
        Splitter fields(line, ",");
        if (fields.size() != 3) {
            if (into.checking && !blankOrComment(line)) {
                const std::size_t end = !line.empty() && line.back() == '\r' ? line.size() - 1 : line.size();
                std::fprintf(err, "%s:%ld: not an entry (PIN,DIRECTION,BIT), skipped: %s\n", path.c_str(),
                             read.number, line.substr(0, end).c_str());
            }
            return true;
        }

        // strtol semantics on purpose: "x" reads as 0, "3\r" as 3.
        errno = 0;
        const long pin = std::strtol(fields[0].c_str(), nullptr, 10);
        // Out of range shows as ERANGE where long is as wide as int (the
        // board), as a value beyond int where it is wider.
        const bool pinFits = errno != ERANGE && pin >= 0 && pin <= INT_MAX;
        const long bit = std::strtol(fields[2].c_str(), nullptr, 10);
        entry.direction = fields[1];
        entry.value = 0;
        if (entry.direction == "N")
            return true;

        // Before the refusals and the check's own warnings that a number
        // read as 0 leads to ("pin 0 is not on the 40-pin header").
        if (into.checking) {
            if (!isNumber(fields[0]))
                std::fprintf(err, "%s:%ld: pin %s is not a number, read as %ld\n", path.c_str(), read.number,
                             quotedField(fields[0]).c_str(), pin);
            if (!isNumber(fields[2]))
                std::fprintf(err, "%s:%ld: bit %s is not a number, read as %ld\n", path.c_str(), read.number,
                             quotedField(fields[2]).c_str(), bit);
        }

        // Both checked on the long, before narrowing, so that no huge
        // number can wrap into range.
        if (!pinFits) {
            std::fprintf(err, "%s:%ld: pin outside 0 to %d, entry refused: %s\n", path.c_str(), read.number,
                         INT_MAX, line.c_str());
            return true;
        }
        if (bit < 0 || bit >= kTableSize) {
            std::fprintf(err, "%s:%ld: bit outside 0 to %d, entry refused: %s\n", path.c_str(), read.number,
                         kTableSize - 1, line.c_str());
            return true;
        }
        // The reading ends here, so that a huge map gives one message, not
        // one per entry beyond.
        if (kept == kMaxPinMapEntries) {
            std::fprintf(err, "%s:%ld: the map holds at most %d entries, this and later lines ignored: %s\n",
                         path.c_str(), read.number, kMaxPinMapEntries, line.c_str());
            return false;
        }
        entry.pin = static_cast<int>(pin);
        entry.bit = static_cast<int>(bit);

        into.records.push_back(entry);
        into.lines.push_back(read.number);
        ++kept;
        writeLine(into.out, "Pin:" + fields[0] + " -> " + fields[1] + ":" + fields[2]);
        return true;
    });
}

// What the check reads: a regular file, or a directory, whose reading
// fails at once. A FIFO or a device could block it or never end, and gives
// the bridge at its start whatever it gives then, not what it gives now.
bool checkedReadable(int fd, const std::string& path, PinMapRead& into)
{
    struct stat status;
    if (fstat(fd, &status) == -1 || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))
        return true;
    std::fprintf(into.err, "%s: not a regular file (%s); the check does not read it, the bridge serves what it "
                 "gives at start-up\n", path.c_str(), FileKindOf(status.st_mode));
    return false;
}

struct WaitingSource {
    FileDescriptor fd;
    MapWait wait;
    bool* interrupted;
};

// A read of the map that waits for its bytes in poll, beside the stop
// signals' descriptor: a signal that comes while the bytes are read is
// seen at the next wait, and none can come between a look at the signals
// and a blocking read and be missed. A stop reads as the end of the map,
// so that the reader says nothing about it.
ssize_t readWaiting(void* cookie, char* buffer, std::size_t size)
{
    WaitingSource& source = *static_cast<WaitingSource*>(cookie);
    StopSignals& signals = *source.wait.signals;
    for (;;) {
        pollfd ready[2] = {{source.fd.get(), POLLIN, 0}, {signals.fd.get(), POLLIN, 0}};
        if (poll(ready, 2, -1) == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (ready[1].revents != 0 && stopSignalsCheck(signals)) {
            *source.interrupted = true;
            return 0;
        }
        if (ready[0].revents == 0)
            continue;
        const ssize_t got = read(source.fd.get(), buffer, size);
        // Readable, then taken by another reader of the FIFO.
        if (got == -1 && errno == EAGAIN)
            continue;
        return got;
    }
}

int closeWaiting(void* cookie)
{
    WaitingSource* source = static_cast<WaitingSource*>(cookie);
    const bool closed = source->fd.close();
    delete source;
    return closed ? 0 : EOF;
}

// The map as a stream of its own reads; null, with errno set, when none can
// be made (fd is closed then).
FilePtr plainStream(FileDescriptor fd)
{
    FilePtr file(fdopen(fd.get(), "r"));
    if (file)
        fd.release();
    return file;
}

// The map as a stream whose reads wait as wait says; null, with errno set,
// when none can be made (fd is closed then).
FilePtr waitingStream(FileDescriptor fd, const MapWait& wait, bool& interrupted)
{
    WaitingSource* source = new WaitingSource{std::move(fd), wait, &interrupted};
    FilePtr file(fopencookie(source, "r", cookie_io_functions_t{readWaiting, nullptr, nullptr, closeWaiting}));
    if (!file) {
        const int error = errno;
        delete source;
        errno = error;
    }
    return file;
}

}  // namespace

std::string quotedField(const std::string& text)
{
    std::string shown = "'";
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            shown += "\\r";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    shown += "'";
    return shown;
}

void readPinMap(const std::string& path, PinMapRead& into)
{
    writeLine(into.out, "Mapping:");

    into.openError = 0;
    into.interrupted = false;
    into.unread = false;
    // Not waiting in open() for a FIFO's writer: the wait comes with the
    // reads, where the signal can end it, or for the check not at all.
    const bool nonBlocking = into.checking || into.wait != nullptr;
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (nonBlocking ? O_NONBLOCK : 0)));
    if (!fd.valid()) {
        into.openError = errno;
    } else if (into.checking && !checkedReadable(fd.get(), path, into)) {
        into.unread = true;
    } else {
        FilePtr file = into.wait != nullptr ? waitingStream(std::move(fd), *into.wait, into.interrupted)
                                            : plainStream(std::move(fd));
        if (file)
            readEntries(file.get(), path, into);
        else
            into.openError = errno;
    }

    writeLine(into.out, "Mapping finish.");
}

int readConfig(std::vector<_gpio>& gpios, const std::string& path, const MapWait* wait)
{
    PinMapRead read;
    read.wait = wait;
    readPinMap(path, read);
    if (read.interrupted)
        return EINTR;
    // Not fatal: the bridge then serves tables that no pin ever changes.
    // But a mistyped -c would otherwise look like a map without entries.
    if (read.openError != 0)
        std::fprintf(read.err, "pinbridge: cannot read the pin map %s: %s; serving no pins\n", path.c_str(),
                     std::strerror(read.openError));
    gpios.insert(gpios.end(), read.records.begin(), read.records.end());
    return read.openError;
}
