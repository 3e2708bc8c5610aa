// The writing half of pacer's liveness watchdog: a supervised program calls
// incFile regularly; pacer kills it when the counter stops moving.
#include "generalfce.h"
#include "file_handles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

namespace {

// The counter on the first line of the file, or 0 when there is none.
int readCounter(const std::string& path)
{
    FilePtr in(std::fopen(path.c_str(), "r"));
    if (!in)
        return 0;
    char line[100];
    if (std::fgets(line, sizeof line, in.get()) == nullptr)
        return 0;
    std::vector<int> values = txt2vectorInt(line, ";,");
    return values.empty() ? 0 : values[0];
}

}  // namespace

int incFile(std::string path)
{
    unsigned int pid = static_cast<unsigned int>(getpid());
    int found = readCounter(path);
    // A counter that cannot be raised (the reading clamps at INT_MAX) or was
    // corrupted to a negative value starts over; writing the same value again
    // would make the watchdog kill a healthy program at every check.
    int next = (found < 0 || found == INT_MAX) ? 1 : found + 1;

    // Not truncated on opening: the watchdog reads the file at any moment,
    // and an empty file between the truncation and the write is a check
    // that sees no counter at all.
    FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!out.valid()) {
        std::printf("Error openingn file %s for writing!\n", path.c_str());
        return found;
    }
    char line[32];
    const int length = std::snprintf(line, sizeof line, "%u;%u\n", static_cast<unsigned int>(next), pid);
    // The new line over the old one, then the file cut to it. In between,
    // a reader finds the new first line followed by the old line's tail,
    // which nobody reads past the line end. A full disk can show up as late
    // as the close.
    const bool written = ::pwrite(out.get(), line, static_cast<std::size_t>(length), 0) == length &&
                         (::ftruncate(out.get(), length) == 0 || errno == EINVAL);  // EINVAL: not a plain file
    if (!written || !out.close()) {
        std::perror(path.c_str());
        return found;
    }
    return next;
}
