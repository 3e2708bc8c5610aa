// Writing a whole file so that a failure is seen: every byte written
// however the kernel splits the write, and the close checked, since a full
// disk or a failed network write can show first there. errno tells the
// reason after a false return.
#ifndef VALDOR_SUPPORT_WHOLE_FILE_H
#define VALDOR_SUPPORT_WHOLE_FILE_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "file_handles.h"

// Writes all of text to fd, going on after a short write or EINTR.
inline bool WriteAll(int fd, const char* text, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t written = ::write(fd, text + done, length - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

inline bool WriteAll(int fd, const std::string& text)
{
    return WriteAll(fd, text.data(), text.size());
}

// Replaces the content of path with text, creating the file (mode 0666
// less the umask, as fopen does) when it is missing.
inline bool ReplaceFileContent(const std::string& path, const std::string& text)
{
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid())
        return false;
    if (!WriteAll(fd.get(), text)) {
        const int saved = errno;
        fd.close();
        errno = saved;
        return false;
    }
    return fd.close();
}

#endif
