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
    FilePtr file(std::fopen(path.c_str(), "r"));
    if (!file)
        into.openError = errno;
    else
        readEntries(file.get(), path, into);

    writeLine(into.out, "Mapping finish.");
}

int readConfig(const std::string& path)
{
    PinMapRead read;
    readPinMap(path, read);
    // Not fatal: the bridge then serves tables that no pin ever changes.
    // But a mistyped -c would otherwise look like a map without entries.
    if (read.openError != 0)
        std::fprintf(read.err, "pinbridge: cannot read the pin map %s: %s; serving no pins\n", path.c_str(),
                     std::strerror(read.openError));
    gpios.insert(gpios.end(), read.records.begin(), read.records.end());
    return read.openError;
}
