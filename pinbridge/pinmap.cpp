#include "pinmap.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_handles.h"
#include "line_reader.h"
#include "splitter.h"

std::vector<_gpio> gpios;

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

// Appends the records of the map's entries, up to kMaxPinMapEntries.
void readEntries(std::FILE* file, const std::string& path, PinMapRead& into)
{
    std::FILE* const err = into.err;
    _gpio entry;
    int kept = 0;
    ReadBoundedLines(file, path, err, [&](const TextLine& read) {
        const std::string line(read.text);
        // Refused whatever else the line holds: the fields would be read
        // only up to the NUL, the echo would repeat it.
        if (line.find('\0') != std::string::npos) {
            std::fprintf(err, "%s:%ld: NUL byte in the line, entry refused: %s\n", path.c_str(), read.number,
                         shown(line).c_str());
            return true;
        }
        Splitter fields(line, ",");
        if (fields.size() != 3)
            return true;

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

}  // namespace

void readPinMap(const std::string& path, PinMapRead& into)
{
    writeLine(into.out, "Mapping:");

    FilePtr file(std::fopen(path.c_str(), "r"));
    if (!file) {
        into.missing = errno == ENOENT;
        // A missing map is no error: the bridge then serves tables that no
        // pin ever changes.
        if (errno != ENOENT)
            std::fprintf(into.err, "%s: %s\n", path.c_str(), std::strerror(errno));
    } else {
        readEntries(file.get(), path, into);
    }

    writeLine(into.out, "Mapping finish.");
}

void readConfig(const std::string& path)
{
    PinMapRead read;
    readPinMap(path, read);
    gpios.insert(gpios.end(), read.records.begin(), read.records.end());
}
