// The bounded line reader: what it hands over, what it skips, where it
// stops, and that no source holds it without limit.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "file_handles.h"
#include "line_reader.h"
#include "memory_stream.h"
#include "temp_dir.h"

namespace {

struct Seen {
    std::string text;
    bool newline;
    long number;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* os)
{
    *os << seen.number << (seen.newline ? " nl " : " end ");
    if (seen.text.size() > 80)
        *os << seen.text.size() << " bytes";
    else
        *os << testing::PrintToString(seen.text);
}

struct Reading {
    bool complete = false;
    std::vector<Seen> lines;
    std::string err;
};

Reading readAll(std::FILE* file, const std::string& path)
{
    MemoryStream err;
    Reading reading;
    reading.complete = ReadBoundedLines(file, path, err.stream(), [&](const TextLine& line) {
        reading.lines.push_back({std::string(line.text), line.newline, line.number});
    });
    reading.err = err.text();
    return reading;
}

Reading readFile(const std::string& path)
{
    FilePtr file(std::fopen(path.c_str(), "r"));
    if (!file) {
        ADD_FAILURE() << path << ": " << std::strerror(errno);
        return {};
    }
    return readAll(file.get(), path);
}

// A stream that repeats its pattern without end, or fails with EIO once it
// has given failAfter bytes: a device, a pipe or a failing disk.
struct Source {
    std::string pattern;
    std::size_t failAfter = SIZE_MAX;
    std::size_t given = 0;
};

ssize_t readSource(void* cookie, char* buffer, std::size_t size)
{
    Source& source = *static_cast<Source*>(cookie);
    if (source.given >= source.failAfter) {
        errno = EIO;
        return -1;
    }
    std::size_t n = 0;
    while (n < size && source.given < source.failAfter)
        buffer[n++] = source.pattern[source.given++ % source.pattern.size()];
    return static_cast<ssize_t>(n);
}

FilePtr openSource(Source& source)
{
    cookie_io_functions_t io{};
    io.read = readSource;
    FilePtr file(fopencookie(&source, "r", io));
    if (!file)
        ADD_FAILURE() << "fopencookie: " << std::strerror(errno);
    return file;
}

const std::string kLongMessage = ": line longer than " + std::to_string(kMaxLineBytes) + " bytes, skipped\n";
const std::string kBoundMessage = ": more than " + std::to_string(kMaxFileBytes) + " bytes, read no further\n";

struct FileCase {
    const char* what;
    std::string content;
    std::vector<Seen> lines;
    std::string err;  // each message without the path in front
};

TEST(LineReader, HandsOverEachLineOrSkipsItWhole)
{
    const std::string atBound(kMaxLineBytes, 'x');
    const std::string pastBound(kMaxLineBytes + 1, 'x');
    const FileCase cases[] = {
        {"empty file", "", {}, ""},
        {"lines in order", "a\nbb\n", {{"a", true, 1}, {"bb", true, 2}}, ""},
        {"last line without a newline", "a\nb", {{"a", true, 1}, {"b", false, 2}}, ""},
        {"empty lines handed over", "\n\nc\n", {{"", true, 1}, {"", true, 2}, {"c", true, 3}}, ""},
        {"carriage return and NUL kept", std::string("a\r\nb\0c\n", 7),
         {{"a\r", true, 1}, {std::string("b\0c", 3), true, 2}}, ""},
        {"a line at the bound whole", atBound + "\nz\n", {{atBound, true, 1}, {"z", true, 2}}, ""},
        {"a line past the bound skipped, the next one kept", "a\n" + pastBound + "\nz\n",
         {{"a", true, 1}, {"z", true, 3}}, ":2" + kLongMessage},
        {"a long last line without a newline skipped", "a\n" + pastBound, {{"a", true, 1}}, ":2" + kLongMessage},
        {"a long line of NUL bytes skipped", std::string(3 * kMaxLineBytes, '\0') + "\nz",
         {{"z", false, 2}}, ":1" + kLongMessage},
        {"each long line reported once", pastBound + pastBound + "\n" + pastBound + "\n",
         {}, ":1" + kLongMessage + "PATH:2" + kLongMessage},
    };
    for (const FileCase& c : cases) {
        TempDir dir;
        const std::string path = dir.write("file", c.content);
        std::string err = c.err.empty() ? "" : path + c.err;
        for (std::string::size_type at; (at = err.find("PATH")) != std::string::npos;)
            err.replace(at, 4, path);

        const Reading reading = readFile(path);

        EXPECT_TRUE(reading.complete) << c.what;
        EXPECT_EQ(reading.lines, c.lines) << c.what;
        EXPECT_EQ(reading.err, err) << c.what;
    }
}

// Lines of 1023 bytes and a newline, up to exactly the bound; then what
// passes it.
TEST(LineReader, StopsOnceTheBytesPassTheFileBoundWithoutTheLineThenRead)
{
    const std::size_t lines = kMaxFileBytes / 1024;
    std::string atBound;
    for (std::size_t i = 0; i < lines; ++i)
        atBound += std::string(1023, 'x') + "\n";
    ASSERT_EQ(atBound.size(), kMaxFileBytes);

    struct BoundCase {
        const char* what;
        std::string content;
        bool complete;
        std::size_t lines;
        std::string err;
    };
    const BoundCase cases[] = {
        {"exactly at the bound", atBound, true, lines, ""},
        {"one byte more", atBound + "y", false, lines, ":" + std::to_string(lines + 1) + kBoundMessage},
        {"the last line running past it", atBound.substr(0, atBound.size() - 1) + "yy\n", false, lines - 1,
         ":" + std::to_string(lines) + kBoundMessage},
    };
    for (const BoundCase& c : cases) {
        TempDir dir;
        const std::string path = dir.write("file", c.content);
        MemoryStream err;
        FilePtr file(std::fopen(path.c_str(), "r"));
        ASSERT_TRUE(file) << path;
        std::size_t handed = 0;
        long last = 0;
        bool whole = true;
        const bool complete = ReadBoundedLines(file.get(), path, err.stream(), [&](const TextLine& line) {
            ++handed;
            whole = whole && line.newline && line.text == std::string(1023, 'x');
            last = line.number;
        });
        EXPECT_EQ(complete, c.complete) << c.what;
        EXPECT_EQ(handed, c.lines) << c.what;
        EXPECT_EQ(last, static_cast<long>(c.lines)) << c.what;
        EXPECT_TRUE(whole) << c.what;
        EXPECT_EQ(err.text(), c.err.empty() ? "" : path + c.err) << c.what;
    }
}

TEST(LineReader, EndlessSourcesStopAtTheFileBound)
{
    // One endless line: skipped, and its bytes never kept.
    {
        const Reading reading = readFile("/dev/zero");
        EXPECT_FALSE(reading.complete);
        EXPECT_TRUE(reading.lines.empty());
        EXPECT_EQ(reading.err, "/dev/zero:1" + kLongMessage + "/dev/zero:1" + kBoundMessage);
    }
    // Endless short lines: each handed over up to the bound, and no more
    // of the source taken than the bound and one buffer of stdio.
    {
        Source source{"1;x\n"};
        FilePtr file = openSource(source);
        ASSERT_TRUE(file);
        MemoryStream err;
        long handed = 0;
        bool inOrder = true;
        const bool complete = ReadBoundedLines(file.get(), "endless", err.stream(), [&](const TextLine& line) {
            inOrder = inOrder && line.number == handed + 1 && line.text == "1;x" && line.newline;
            ++handed;
        });
        const long lines = static_cast<long>(kMaxFileBytes / 4);
        EXPECT_FALSE(complete);
        EXPECT_EQ(handed, lines);
        EXPECT_TRUE(inOrder);
        EXPECT_EQ(err.text(), "endless:" + std::to_string(lines + 1) + kBoundMessage);
        EXPECT_GT(source.given, kMaxFileBytes);
        EXPECT_LE(source.given, kMaxFileBytes + 64 * 1024);
    }
}

// Reads /dev/zero to the bound with the address space allowed to grow by
// less than the bytes read, so that a reader that kept them, or a line
// buffer that grew with the line, runs out of memory. Runs in a child of
// its own: the exit status, 0 when the reading ended at the bound.
int ReadEndlessLineInLimitedMemory()
{
    FilePtr statm(std::fopen("/proc/self/statm", "r"));
    unsigned long long pages = 0;
    if (!statm || std::fscanf(statm.get(), "%llu", &pages) != 1)
        return 3;
    statm.reset();
    MemoryStream err;
    FilePtr zero(std::fopen("/dev/zero", "r"));
    if (!zero || !err.stream())
        return 4;
    const unsigned long long bytes = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) + kMaxFileBytes;
    // Under qemu's user emulation the size read is the emulator's own, and
    // may not fit into the emulated board's rlim_t.
    if (bytes < std::numeric_limits<rlim_t>::max()) {
        rlimit limit;
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        limit.rlim_max = static_cast<rlim_t>(bytes);
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            return 5;
    }
    long handed = 0;
    const bool complete = ReadBoundedLines(zero.get(), "/dev/zero", err.stream(), [&](const TextLine&) { ++handed; });
    const std::string text = err.text();
    std::fputs(text.c_str(), stderr);
    return !complete && handed == 0 && text.find(kBoundMessage) != std::string::npos ? 0 : 1;
}

// Where the limit cannot be set or is ignored (qemu's user emulation
// ignores it), this only shows that the reading ends.
TEST(LineReader, ReadingAnEndlessLineNeedsLessMemoryThanTheBytesRead)
{
    const pid_t child = fork();
    ASSERT_NE(child, -1) << std::strerror(errno);
    if (child == 0)
        std::_Exit(ReadEndlessLineInLimitedMemory());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child) << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST(LineReader, AReadErrorIsReportedAndNeverTakenForTheEnd)
{
    struct ErrorCase {
        const char* what;
        std::size_t failAfter;
        std::vector<Seen> lines;
    };
    const ErrorCase cases[] = {
        {"after whole lines", 4, {{"1", true, 1}, {"2", true, 2}}},
        // A line cut by the error is not handed over as if it had ended.
        {"in the middle of a line", 3, {{"1", true, 1}}},
        {"at once", 0, {}},
    };
    for (const ErrorCase& c : cases) {
        Source source{"1\n2\n", c.failAfter};
        FilePtr file = openSource(source);
        ASSERT_TRUE(file);
        const Reading reading = readAll(file.get(), "failing");
        EXPECT_FALSE(reading.complete) << c.what;
        EXPECT_EQ(reading.lines, c.lines) << c.what;
        EXPECT_EQ(reading.err, "failing: Input/output error\n") << c.what;
    }

    TempDir dir;
    const Reading reading = readFile(dir.path());
    EXPECT_FALSE(reading.complete);
    EXPECT_TRUE(reading.lines.empty());
    EXPECT_EQ(reading.err, dir.path() + ": Is a directory\n");
}

TEST(LineReader, TheHandlerStopsTheReadingOrRunsOutOfMemory)
{
    TempDir dir;
    const std::string path = dir.write("file", "a\nb\nc\n");

    // A handler that returns false stops the reading at its line.
    {
        FilePtr file(std::fopen(path.c_str(), "r"));
        ASSERT_TRUE(file);
        MemoryStream err;
        std::vector<long> handed;
        const bool complete = ReadBoundedLines(file.get(), path, err.stream(), [&](const TextLine& line) {
            handed.push_back(line.number);
            return line.text != "b";
        });
        EXPECT_FALSE(complete);
        EXPECT_EQ(handed, (std::vector<long>{1, 2}));
        EXPECT_EQ(err.text(), "");
    }
    // Memory that runs out while a line is stored ends the reading there
    // with a message.
    {
        FilePtr file(std::fopen(path.c_str(), "r"));
        ASSERT_TRUE(file);
        MemoryStream err;
        std::vector<long> handed;
        const bool complete = ReadBoundedLines(file.get(), path, err.stream(), [&](const TextLine& line) {
            if (line.number == 2)
                throw std::bad_alloc();
            handed.push_back(line.number);
        });
        EXPECT_FALSE(complete);
        EXPECT_EQ(handed, std::vector<long>{1});
        EXPECT_EQ(err.text(), path + ":2: out of memory, read no further\n");
    }
}

// Without an error stream the reader says nothing, and its result still
// tells a partly read file from a whole one.
TEST(LineReader, WithoutAnErrorStreamOnlyTheResultTells)
{
    TempDir dir;
    const std::string path = dir.write("file", std::string(kMaxLineBytes + 1, 'x') + "\nz\n");
    for (const std::string& name : {path, std::string("/dev/zero")}) {
        FilePtr file(std::fopen(name.c_str(), "r"));
        ASSERT_TRUE(file) << name;
        std::vector<std::string> handed;
        const bool complete = ReadBoundedLines(file.get(), name, nullptr, [&](const TextLine& line) {
            handed.emplace_back(line.text);
        });
        EXPECT_EQ(complete, name == path) << name;
        EXPECT_EQ(handed, name == path ? std::vector<std::string>{"z"} : std::vector<std::string>{}) << name;
    }
}

} // namespace
