// A stdio stream and a file descriptor that are closed on every way out of
// the function that opened them. Internal to the project; not installed.
#ifndef GENERALFCE_FILE_HANDLES_H
#define GENERALFCE_FILE_HANDLES_H

#include <unistd.h>

#include <cstdio>
#include <memory>

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
typedef std::unique_ptr<std::FILE, FileCloser> FilePtr;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : _fd(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    // A failed close can be the first report of a failed write.
    bool close()
    {
        if (_fd < 0)
            return true;
        const int rc = ::close(_fd);
        _fd = -1;
        return rc == 0;
    }

private:
    int _fd;
};

#endif
