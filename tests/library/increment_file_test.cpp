/*
 * Checks a counter file that holds one line, the counter and the process id, and is raised by one
 * at a successful call. The fixture supplies a path in a temporary directory and builds the
 * expected line with the current process id. A test seeds the file if needed, calls incFile and
 * compares the return value with the content. Failures show as 0 or an unraised counter, together
 * with a message.
 */
#include "generalfce.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

class IncFile : public ::testing::Test {
protected:
    static void write(const std::string& file, const std::string& content) { WriteWholeFile(file, content); }
    static std::string read(const std::string& file) { return ReadWholeFile(file); }

    static std::string line(unsigned long counter)
    {
        return std::to_string(counter) + ";" + std::to_string(getpid()) + "\n";
    }

    TempDir dir;
    // Initialised from dir, so it has to stay declared after it.
    const std::string path = dir.file("inc");
};

TEST_F(IncFile, StartsAtOneAndCountsUp)
{
    EXPECT_EQ(incFile(path), 1);
    EXPECT_EQ(read(path), line(1));
    EXPECT_EQ(incFile(path), 2);
    EXPECT_EQ(read(path), line(2));
    EXPECT_EQ(incFile(path), 3);
    EXPECT_EQ(read(path), line(3));
}

// Only the number at the start of the first line counts, and the whole file is replaced by one new
// line. Text without a leading number reads as 0 and gives 1; 2147483646 still rises to the
// largest int.
TEST_F(IncFile, RaisesTheCounterFoundAndRecordsOwnPid)
{
    struct Case {
        std::string content;
        int expected;
    };
    const Case cases[] = {
        {"41;999\n", 42},
        {"41,999\n", 42},
        {"  7;1", 8},
        {"12;" + std::string(150, 'x') + "\n3;1\n", 13},
        {"", 1},
        {"abc;5\n", 1},
        {"\n41;999\n", 1},
        {"2147483646;1\n", 2147483647},
        // No counter ever comes back unchanged, or the watchdog would judge
        // a healthy program dead: at the top and below zero it starts over.
        {"2147483647;1\n", 1},
        {"4294967295;1\n", 1},
        {"99999999999;1\n", 1},
        {"-5;1\n", 1},
        {"-1;1\n", 1},
    };
    for (const Case& c : cases) {
        write(path, c.content);
        EXPECT_EQ(incFile(path), c.expected) << "content=\"" << c.content << "\"";
        EXPECT_EQ(read(path), line(c.expected)) << "content=\"" << c.content << "\"";
    }
}

TEST_F(IncFile, MissingDirectoryReportsPathAndCreatesNothing)
{
    const std::string missing = dir.file("no-such-dir/inc");
    testing::internal::CaptureStdout();
    int result = incFile(missing);
    std::fflush(stdout);
    std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(output, "Error openingn file " + missing + " for writing!\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("no-such-dir")));
}

// Reading works and only writing fails, so the result is the counter found, 41, neither 42 nor the
// 0 of an unreachable path.
TEST_F(IncFile, ReadOnlyFileKeepsItsCounter)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes to read-only files";
    write(path, "41;999\n");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);

    testing::internal::CaptureStdout();
    int result = incFile(path);
    std::fflush(stdout);
    std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, 41);
    EXPECT_EQ(output, "Error openingn file " + path + " for writing!\n");
    EXPECT_EQ(read(path), "41;999\n");
}

// Reading /dev/full yields zero bytes, not digits, so a write taken as successful would return 1.
// The message is expected on stderr here, not on stdout.
TEST(IncFileDevice, FailedWriteIsNotCountedAsSuccess)
{
    // /dev/full opens for writing but fails when the line is flushed.
    if (access("/dev/full", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    testing::internal::CaptureStderr();
    int result = incFile("/dev/full");
    std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, 0);
    EXPECT_NE(errors.find("/dev/full"), std::string::npos) << errors;
}

}  // namespace
