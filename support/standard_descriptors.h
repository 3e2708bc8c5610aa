// A daemon started with standard input, output or error closed would hand
// that number to the first file or socket it opens, and its next trace
// line would go into a client's socket or a pin's line. Both daemons fill
// the gaps with /dev/null before they open anything else.
#ifndef VALDOR_SUPPORT_STANDARD_DESCRIPTORS_H
#define VALDOR_SUPPORT_STANDARD_DESCRIPTORS_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// False, with errno set, when a closed one could not be opened. Not
// close-on-exec: they are the standard descriptors of the commands a daemon
// starts as well.
inline bool OpenStandardDescriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // Every lower one is open, so open() gives exactly this number.
        const int opened = open("/dev/null", O_RDWR);
        if (opened == -1)
            return false;
        if (opened != fd) {
            close(opened);
            errno = EBADF;
            return false;
        }
    }
    return true;
}

#endif
