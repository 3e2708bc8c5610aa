// The connection counts of the load benchmarks' command lines: a whole
// decimal number from 1 to most, or a comma-separated list of them.
#ifndef BENCH_COUNT_LIST_H
#define BENCH_COUNT_LIST_H

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

// count is set only when text is such a number.
inline bool parseCount(const std::string& text, int most, int& count)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < 1 || value > most)
        return false;
    count = static_cast<int>(value);
    return true;
}

// counts holds the list when it returns true.
inline bool parseCountList(const std::string& text, int most, std::vector<int>& counts)
{
    counts.clear();
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        int count = 0;
        if (!parseCount(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from), most,
                        count))
            return false;
        counts.push_back(count);
        if (comma == std::string::npos)
            return true;
        from = comma + 1;
    }
}

#endif
