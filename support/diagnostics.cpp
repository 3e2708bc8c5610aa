#include "diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string prefix()
{
    std::string line = kProgramName;
    line += ": ";
    return line;
}

void append(std::string& line, const char* format, std::va_list arguments)
{
    std::va_list measure;
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0)
        return;
    const std::size_t start = line.size();
    line.resize(start + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(line.data() + start, static_cast<std::size_t>(length) + 1, format, arguments);
    line.resize(start + static_cast<std::size_t>(length));
}

// One write for the whole line: another writer on the same pipe or
// journal can come before or after it, never into it. errno is left as
// it was, so that a caller may still use it after the line.
void emit(const std::string& line)
{
    const int saved = errno;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t wrote = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (wrote == -1 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += static_cast<std::size_t>(wrote);
    }
    errno = saved;
}

}  // namespace

void vwarn(const char* format, std::va_list arguments)
{
    std::string line = prefix();
    append(line, format, arguments);
    line += '\n';
    emit(line);
}

void warn(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    vwarn(format, arguments);
    va_end(arguments);
}

void warnErrno(const char* format, ...)
{
    // Formatting may itself set errno.
    const int saved = errno;
    std::string line = prefix();
    std::va_list arguments;
    va_start(arguments, format);
    append(line, format, arguments);
    va_end(arguments);
    line += ": ";
    line += std::strerror(saved);
    line += '\n';
    emit(line);
    errno = saved;
}
