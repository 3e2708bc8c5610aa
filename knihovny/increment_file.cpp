// The writing half of pacer's liveness watchdog: a supervised program calls
// incFile regularly; pacer kills it when the counter stops moving.
#include "generalfce.h"
#include "increment_file_internal.h"
#include "increment_record.h"
#include "file_handles.h"
#include "path_parts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace {

enum class Creation { done, failed, plainWay };

// A file that does not exist yet appears with its line already in it: the
// line goes into an unnamed file of the directory, which is then linked
// under the path. Created by open(O_CREAT), the file stands empty until the
// write, and stays empty when the program is killed in between or the disk
// is full: the watchdog sees no counter at all. Only the first call of a
// program's life takes this way, so its cost does not matter. plainWay:
// the kernel, the file system or a missing /proc cannot do it, or the name
// was taken meanwhile; open(O_CREAT) then does as it always did and
// reports what is really wrong.
Creation createWithLine(const std::string& path, const char* line, int length)
{
    FileDescriptor fd(::open(DirectoryOf(path).c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666));
    if (!fd.valid())
        return Creation::plainWay;
    if (::pwrite(fd.get(), line, static_cast<std::size_t>(length), 0) != length)
        return Creation::failed;
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get());
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return errno == EEXIST || errno == ENOENT ? Creation::plainWay : Creation::failed;
    return fd.close() ? Creation::done : Creation::failed;
}

}  // namespace

namespace increment_file_internal {

int readCounter(const std::string& path)
{
    FilePtr in(std::fopen(path.c_str(), "re"));
    if (!in)
        return 0;
    const std::optional<std::string> line = increment_record::FirstLine(in.get());
    return line ? increment_record::WriterCounter(*line) : 0;
}

}  // namespace increment_file_internal

int incFile(std::string path)
{
    unsigned int pid = static_cast<unsigned int>(getpid());
    int found = increment_file_internal::readCounter(path);
    // A counter that cannot be raised (the reading clamps at INT_MAX) or was
    // corrupted to a negative value starts over; writing the same value again
    // would make the watchdog kill a healthy program at every check.
    int next = (found < 0 || found == INT_MAX) ? 1 : found + 1;

    const std::string record = increment_record::Format(static_cast<unsigned int>(next), pid);
    const char* const line = record.c_str();
    const int length = static_cast<int>(record.size());

    // Not truncated on opening: the watchdog reads the file at any moment,
    // and an empty file between the truncation and the write is a check
    // that sees no counter at all.
    FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!out.valid() && errno == ENOENT) {
        switch (createWithLine(path, line, length)) {
        case Creation::done:
            return next;
        case Creation::failed:
            std::perror(path.c_str());
            return found;
        case Creation::plainWay:
            out = FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
            break;
        }
    }
    if (!out.valid()) {
        std::printf("Error openingn file %s for writing!\n", path.c_str());
        return found;
    }
    // The new line over the old one, then the file cut to it. The line lies
    // in the file's first block, which a file with a line already holds: a
    // full disk does not fail the write (a copy-on-write file system fails
    // it whole), and the kernel copies a block without stopping for a kill
    // in the middle, so a kill leaves the old line or the new one. Between
    // the write and the cut a reader finds the new first line followed by
    // the old line's tail, which nobody reads past the line end. A full disk
    // can show up as late as the close.
    const bool written = ::pwrite(out.get(), line, static_cast<std::size_t>(length), 0) == length &&
                         (::ftruncate(out.get(), length) == 0 || errno == EINVAL);  // EINVAL: not a plain file
    if (!written || !out.close()) {
        std::perror(path.c_str());
        return found;
    }
    return next;
}
