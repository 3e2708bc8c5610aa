// Opening a file that pacer reads (its table, an increment file) only when
// it is a regular file. A FIFO would hold the reader until a writer came, a
// terminal until a line was typed, and some devices act on being opened (a
// hardware watchdog starts counting): none of them is a table or a counter.
#ifndef PACER_REGULAR_FILE_H
#define PACER_REGULAR_FILE_H

#include <string>

#include "file_handles.h"

struct RegularFile {
    FilePtr file;               // open for reading, close-on-exec; null otherwise
    int error = 0;              // errno of the failed stat or open
    const char* kind = nullptr; // what the path is instead: "a FIFO", "a directory", ...
};

// Opens path for reading when it is a regular file, without blocking and
// without opening anything else. Exactly one of file, error and kind is set.
RegularFile OpenRegularFile(const std::string& path);

// What the file at path is when it exists and is not a regular file ("a
// FIFO", "a directory", ...); null when it is one or cannot be looked at.
const char* NotRegularKind(const std::string& path);

#endif
