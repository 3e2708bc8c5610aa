// The line of an increment file, in one place for its two sides: incFile
// writes it and reads its own counter back, pacer's watchdog judges it.
// The two readings differ on purpose: the writer must go on counting from
// whatever a damaged file holds, while the watchdog must not kill on a line
// it cannot trust. Inline, so that pacer uses it without linking more of
// the library than it does.
#ifndef GENERALFCE_INCREMENT_RECORD_H
#define GENERALFCE_INCREMENT_RECORD_H

#include "lenient_int.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace increment_record {

// "COUNTER;PID\n", both unsigned decimal: the line incFile writes.
inline std::string Format(unsigned int counter, unsigned int pid)
{
    char line[32];
    const int length = std::snprintf(line, sizeof line, "%u;%u\n", counter, pid);
    return std::string(line, static_cast<std::string::size_type>(length));
}

// The first line as both readers see it: at most 99 characters (a longer
// line is cut there, its rest never read), the newline kept when it lies
// within them, and nothing past a NUL byte. Nothing for an empty file or
// one that cannot be read.
inline std::optional<std::string> FirstLine(std::FILE* file)
{
    char line[100];
    if (std::fgets(line, sizeof line, file) == nullptr)
        return std::nullopt;
    return std::string(line);
}

// The writer's lenient reading: the first field, fields separated by runs
// of ';' and ',' with separators before the first skipped, read by strtol's
// rules clamped to 32 bits; 0 when the line has no field.
inline int WriterCounter(const std::string& line)
{
    const std::string::size_type start = line.find_first_not_of(";,");
    if (start == std::string::npos)
        return 0;
    const std::string::size_type end = line.find_first_of(";,", start);
    return ParseLenientInt32(line.substr(start, end == std::string::npos ? std::string::npos : end - start).c_str());
}

// The two fields of a line the watchdog reads.
struct WatchdogFields {
    std::int32_t counter;
    std::int32_t pid;
    // Only a positive pid can be the program's: the watchdog acts on no
    // other line.
    bool accepted() const { return pid > 0; }
};

// The watchdog's strict reading: exactly two fields around exactly one ';'
// (an empty field counts, a third one, even empty, refuses the line), each
// read by strtol's rules clamped to 32 bits, so that a field's trailing
// garbage, the newline among it, is ignored. Nothing when the line has not
// exactly two fields.
inline std::optional<WatchdogFields> WatchdogReading(const std::string& line)
{
    const std::string::size_type separator = line.find(';');
    if (separator == std::string::npos || line.find(';', separator + 1) != std::string::npos)
        return std::nullopt;
    return WatchdogFields{ParseLenientInt32(line.substr(0, separator).c_str()),
                          ParseLenientInt32(line.substr(separator + 1).c_str())};
}

} // namespace increment_record

#endif
