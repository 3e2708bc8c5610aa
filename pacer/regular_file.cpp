#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

const char* KindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return nullptr;
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "of another kind";
}

} // namespace

const char* NotRegularKind(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return nullptr;
    return KindOf(st.st_mode);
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
    if ((opened.kind = KindOf(st.st_mode)) != nullptr)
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
    if ((opened.kind = KindOf(st.st_mode)) != nullptr)
        return opened;
    opened.file.reset(fdopen(fd.get(), "r"));
    if (!opened.file) {
        opened.error = errno;
        return opened;
    }
    fd.release();
    return opened;
}
