#include "pinmap.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "splitter.h"

std::vector<_gpio> gpios;

namespace {

void writeLine(const std::string& text)
{
    // fwrite, not printf: the echo repeats the fields byte for byte.
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void readConfig(const std::string& path)
{
    writeLine("Mapping:");

    // An unreadable file behaves like an empty one: the bridge then serves
    // tables that no pin ever changes.
    std::ifstream file(path);
    std::string line;
    _gpio entry;
    int lineNumber = 0;
    while (std::getline(file, line)) {
        lineNumber++;
        Splitter fields(line, ",");
        if (fields.size() != 3)
            continue;

        // strtol semantics on purpose: "x" reads as 0, "3\r" as 3.
        const long pin = std::strtol(fields[0].c_str(), nullptr, 10);
        const long bit = std::strtol(fields[2].c_str(), nullptr, 10);
        entry.pin = static_cast<int>(pin);
        entry.direction = fields[1];
        entry.value = 0;
        if (entry.direction == "N")
            continue;

        // Checked on the long, before narrowing, so that no huge number can
        // wrap into the table's range.
        if (bit < 0 || bit >= kTableSize) {
            std::fprintf(stderr, "%s:%d: bit outside 0 to %d, entry refused: %s\n",
                         path.c_str(), lineNumber, kTableSize - 1, line.c_str());
            continue;
        }
        entry.bit = static_cast<int>(bit);

        gpios.push_back(entry);
        writeLine("Pin:" + fields[0] + " -> " + fields[1] + ":" + fields[2]);
    }

    file.close();
    writeLine("Mapping finish.");
}
