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
    // Writes everything written so far to to, and returns how many lines
    // it holds (a last line without its newline counts): what a check
    // passes on from a reader and counts as its warnings.
    int passOn(std::FILE* to)
    {
        const std::string written = text();
        std::fwrite(written.data(), 1, written.size(), to);
        int lines = 0;
        for (char c : written)
            lines += c == '\n';
        if (!written.empty() && written.back() != '\n')
            ++lines;
        return lines;
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

#endif
