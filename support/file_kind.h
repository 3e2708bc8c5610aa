// What a file that is not a regular one is, for the messages of the
// daemons that read only regular files: "PATH: not a regular file (a
// FIFO)".
#ifndef VALDOR_SUPPORT_FILE_KIND_H
#define VALDOR_SUPPORT_FILE_KIND_H

#include <sys/stat.h>

// Null for a regular file.
inline const char* FileKindOf(mode_t mode)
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

#endif
