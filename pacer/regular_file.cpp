#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_kind.h"

const char* NotRegularKind(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return nullptr;
    return FileKindOf(st.st_mode);
}

RegularFile OpenRegularFile(const std::string& path)
{
    RegularFile opened;
    // Looked at before the open, so that a device is never opened at all;
    // and again after it, on what was opened, for a path that changed in
    // between. O_NONBLOCK keeps that open from waiting for a FIFO's writer;
    // on a regular file it changes nothing.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        opened.error = errno;
        return opened;
    }
    if ((opened.kind = FileKindOf(st.st_mode)) != nullptr)
        return opened;
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        opened.error = errno;
        return opened;
    }
    if (fstat(fd.get(), &st) != 0) {
        opened.error = errno;
        return opened;
    }
    if ((opened.kind = FileKindOf(st.st_mode)) != nullptr)
        return opened;
    opened.file.reset(fdopen(fd.get(), "r"));
    if (!opened.file) {
        opened.error = errno;
        return opened;
    }
    fd.release();
    return opened;
}
