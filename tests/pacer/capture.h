// An in-memory FILE* for the output of the scheduler's functions.
#ifndef TESTS_PACER_CAPTURE_H
#define TESTS_PACER_CAPTURE_H

#include <cstdio>
#include <cstdlib>
#include <string>

class Capture {
public:
    Capture() : stream_(open_memstream(&data_, &size_)) {}
    ~Capture()
    {
        if (stream_)
            fclose(stream_);
        // Freed only after fclose, whose final flush may still move the buffer and update data_.
        free(data_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    FILE* stream() { return stream_; }
    std::string text()
    {
        // The flush brings data_ and size_ up to date; before it they may be stale.
        fflush(stream_);
        return std::string(data_, size_);
    }

private:
    // Declared before stream_, so these initialisers run before open_memstream and cannot
    // overwrite its results.
    char* data_ = nullptr;
    size_t size_ = 0;
    FILE* stream_;
};

#endif
