// Lines of the text files the programs are configured by (the command
// table, the pin map, parameter files), read so that no file can hold a
// reader without limit: a line is handed over whole or not at all, and an
// endless or huge source (/dev/zero, a runaway log named by mistake) ends
// the reading after a bounded number of bytes instead of taking all memory
// and then passing for an empty file. Inline only, so that the installed
// library can use it without carrying this project's archive.
#ifndef VALDOR_SUPPORT_LINE_READER_H
#define VALDOR_SUPPORT_LINE_READER_H

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

// Far beyond any line written for these files; a longer one is not text
// meant for us, and cutting it would make several lines of it.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
// Far beyond any such file, and still read in a fraction of a second on the
// board; no more of a source is read than this.
inline constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

struct TextLine {
    // Without its newline; it may hold any other byte, NUL and '\r'
    // included, and lives only until the handler returns.
    std::string_view text;
    // False only for a last line that the file ends without.
    bool newline = false;
    // From 1; skipped lines are counted too.
    long number = 0;
};

namespace line_reader_detail {

// Held while the bytes are taken one by one without stdio's lock each.
class StreamLock {
public:
    explicit StreamLock(std::FILE* file) : file_(file) { flockfile(file_); }
    ~StreamLock() { funlockfile(file_); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    std::FILE* file_;
};

template <typename Handler>
bool HandOver(Handler& handle, const TextLine& line)
{
    if constexpr (std::is_void_v<std::invoke_result_t<Handler&, const TextLine&>>) {
        handle(line);
        return true;
    } else {
        return static_cast<bool>(handle(line));
    }
}

} // namespace line_reader_detail

// Reads file to its end and calls handle(const TextLine&) once per line, in
// file order. The handler returns nothing, or a bool that is false to stop
// the reading there. path names the file in the messages, which go to err
// (none when err is null), each once:
// - a line longer than kMaxLineBytes is skipped, not handed over, and its
//   rest read past without being kept: PATH:N: line longer than ...;
// - past kMaxFileBytes the reading stops, the line then being read not
//   handed over: PATH:N: more than ... bytes, read no further;
// - a read error stops it: PATH: strerror(errno);
// - so does running out of memory, the handler's own included:
//   PATH:N: out of memory, read no further.
// True when the file was read to its end; false after any of the last
// three or a stop by the handler, so that a partly read file is never
// taken for a whole one. The reader itself holds one line at most.
template <typename Handler>
bool ReadBoundedLines(std::FILE* file, const std::string& path, std::FILE* err, Handler&& handle)
{
    long number = 1;
    try {
        // Allocated once, at the bound: no line makes it grow.
        const std::unique_ptr<char[]> buffer(new char[kMaxLineBytes]);
        std::size_t length = 0;
        bool overlong = false;
        std::size_t total = 0;
        int error = 0;
        line_reader_detail::StreamLock lock(file);
        for (;;) {
            const int c = getc_unlocked(file);
            if (c == EOF) {
                error = errno;
                break;
            }
            if (++total > kMaxFileBytes) {
                if (err != nullptr)
                    std::fprintf(err, "%s:%ld: more than %zu bytes, read no further\n", path.c_str(), number,
                                 kMaxFileBytes);
                return false;
            }
            if (c == '\n') {
                if (!overlong
                    && !line_reader_detail::HandOver(handle, TextLine{{buffer.get(), length}, true, number}))
                    return false;
                ++number;
                length = 0;
                overlong = false;
            } else if (overlong) {
                // The rest of a skipped line is only counted.
            } else if (length == kMaxLineBytes) {
                overlong = true;
                if (err != nullptr)
                    std::fprintf(err, "%s:%ld: line longer than %zu bytes, skipped\n", path.c_str(), number,
                                 kMaxLineBytes);
            } else {
                buffer[length++] = static_cast<char>(c);
            }
        }
        if (ferror_unlocked(file)) {
            if (err != nullptr)
                std::fprintf(err, "%s: %s\n", path.c_str(), std::strerror(error));
            return false;
        }
        if (length > 0 && !overlong)
            return line_reader_detail::HandOver(handle, TextLine{{buffer.get(), length}, false, number});
        return true;
    } catch (const std::bad_alloc&) {
        if (err != nullptr)
            std::fprintf(err, "%s:%ld: out of memory, read no further\n", path.c_str(), number);
        return false;
    }
}

#endif
