// A stdio stream and a file descriptor that are closed on every way out of
// the code that opened them. Internal to the project; not installed.
#ifndef VALDOR_SUPPORT_FILE_HANDLES_H
#define VALDOR_SUPPORT_FILE_HANDLES_H

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
typedef std::unique_ptr<std::FILE, FileCloser> FilePtr;

// Owns one descriptor; moving hands it on, so a function can open and
// return one without a raw number changing hands.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : _fd(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            close();
            _fd = std::exchange(other._fd, -1);
        }
        return *this;
    }

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(_fd, -1); }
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
    int _fd = -1;
};

#endif
