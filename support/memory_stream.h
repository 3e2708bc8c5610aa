// An in-memory FILE*: for text a function writes to a stream that is to be
// looked at, counted or passed on rather than printed at once.
#ifndef SUPPORT_MEMORY_STREAM_H
#define SUPPORT_MEMORY_STREAM_H

#include <cstdio>
#include <cstdlib>
#include <string>

class MemoryStream {
public:
    MemoryStream() : stream_(open_memstream(&data_, &size_)) {}
    ~MemoryStream()
    {
        if (stream_)
            std::fclose(stream_);
        std::free(data_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    // Null when the stream could not be made (no memory).
    std::FILE* stream() { return stream_; }
    // Everything written so far.
    std::string text()
    {
        std::fflush(stream_);
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

#endif
