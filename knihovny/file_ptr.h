// A stdio stream that is closed on every way out of the function that
// opened it. Internal to the project; not installed.
#ifndef GENERALFCE_FILE_PTR_H
#define GENERALFCE_FILE_PTR_H

#include <cstdio>
#include <memory>

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
typedef std::unique_ptr<std::FILE, FileCloser> FilePtr;

#endif
