#include "generalfce.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace {


class ParamFile : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir.file(name); }
    void put(const std::string& name, const std::string& bytes) const { dir.write(name, bytes); }
    std::string contents(const std::string& name) const { return ReadWholeFile(dir.file(name)); }

    std::set<std::string> entries(const std::string& directory) const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            names.insert(entry.path().filename().string());
        return names;
    }

    static mode_t modeOf(const std::string& p)
    {
        struct stat st;
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    TempDir dir;
};

struct ReadCase {
    const char* what;
    std::string content;
    bool result;
    ParamMap expected;
};

TEST_F(ParamFile, ReadersParseTheFileFormat)
{
    using namespace std::string_literals;
    const ReadCase cases[] = {
        {"CR LF line ends", "A 1\r\nB two words\r\n", true, {{"A", "1"}, {"B", "two words"}}},
        {"CR anywhere is dropped", "A 1\r2\n\rB x\n", true, {{"A", "12"}, {"B", "x"}}},
        {"skipped lines", "\n#A 1\n$B 2\n C 3\n\tT v\n", true, {{"\tT", "v"}}},
        {"name only and two spaces", "N\nM  x\nK \n", true, {{"N", ""}, {"M", " x"}, {"K", ""}}},
        {"no space means no value", "A=1\n", true, {{"A=1", ""}}},
        {"value taken verbatim", "K a\tb # c = d  \n", true, {{"K", "a\tb # c = d  "}}},
        {"last line without line end", "A 1\nB 2", true, {{"A", "1"}}},
        {"last line of a name wins", "A 1\nA 2\n", true, {{"A", "2"}}},
        {"text after a NUL is ignored", "A 1\0junk\nB\0 x\n"s, true, {{"A", "1"}, {"B", ""}}},
        {"empty file", "", true, {}},
        {"only comments", "# one\n#two\n", true, {}},
        {"line beginning with NUL is bad", "A 1\n\0B 2\nC 3\n"s, false, {{"A", "1"}}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        put("params", c.content);

        ParamMap loud;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ParamNacti(path("params"), loud), c.result);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(loud, c.expected);
        EXPECT_EQ(printed, c.result ? "" : "Chybny konfiguracni soubor");

        ParamMap quiet;
        testing::internal::CaptureStdout();
        EXPECT_EQ(DataNacti(path("params"), quiet), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(quiet, c.expected);
    }
}

// No line or file can hold the reader without limit: a line past the
// bound is skipped with a message, an endless file ends the reading as
// unread.
TEST_F(ParamFile, ReadingIsBounded)
{
    put("params", "A 1\nLONG " + std::string(70000, 'x') + "\nB 2\n");
    ParamMap params;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ParamNacti(path("params"), params));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              path("params") + ":2: line longer than 65536 bytes, skipped\n");
    EXPECT_EQ(params, (ParamMap{{"A", "1"}, {"B", "2"}}));

    ParamMap quiet;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(DataNacti(path("params"), quiet));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(quiet, params);

    ParamMap endless = {{"A", "1"}};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ParamNacti("/dev/zero", endless));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Nelze otevrit konfiguracni soubor\n");
    EXPECT_NE(err.find("/dev/zero:1: more than 16777216 bytes, read no further"), std::string::npos) << err;
    EXPECT_EQ(endless, (ParamMap{{"A", "1"}}));
}

TEST_F(ParamFile, ReadingAddsToTheMap)
{
    put("params", "A 1\n");
    ParamMap params = {{"A", "old"}, {"Z", "default"}};
    EXPECT_TRUE(ParamNacti(path("params"), params));
    EXPECT_EQ(params, (ParamMap{{"A", "1"}, {"Z", "default"}}));
}

TEST_F(ParamFile, UnreadableFileLeavesTheMapAsItWas)
{
    const ParamMap preset = {{"A", "1"}};
    // A directory opens for reading but cannot be read.
    for (const std::string& p : {path("missing"), dir.path()}) {
        SCOPED_TRACE(p);
        ParamMap params = preset;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(ParamNacti(p, params));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Nelze otevrit konfiguracni soubor\n");
        EXPECT_EQ(params, preset);

        testing::internal::CaptureStdout();
        EXPECT_FALSE(DataNacti(p, params));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(params, preset);
    }
}

TEST_F(ParamFile, WrittenFileReadsBackTheSameMap)
{
    ParamMap params = {{"a", "lower"},     {"B", "upper"},        {"\tTab", "x"},
                       {"Empty", ""},      {"K", " lead#=\ttrail "}, {"\xc3\xa9", "\xff"}};
    ParamUloz(path("params"), params);
    EXPECT_EQ(contents("params"), "\tTab x\nB upper\nEmpty \nK  lead#=\ttrail \na lower\n\xc3\xa9 \xff\n");

    ParamMap back;
    EXPECT_TRUE(ParamNacti(path("params"), back));
    EXPECT_EQ(back, params);
}

TEST_F(ParamFile, WritingReplacesTheWholeFile)
{
    put("params", "Old entry with a long value\nSecond old line\n");
    ParamMap one = {{"A", "1"}};
    ParamUloz(path("params"), one);
    EXPECT_EQ(contents("params"), "A 1\n");

    ParamMap none;
    ParamUloz(path("params"), none);
    EXPECT_EQ(contents("params"), "");
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"params"});
}

TEST_F(ParamFile, ReplacementIsAtomicAndKeepsTheMode)
{
    put("params", "A old\n");
    ASSERT_EQ(chmod(path("params").c_str(), 0640), 0);
    int reader = open(path("params").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);

    ParamMap params = {{"A", "new"}};
    ParamUloz(path("params"), params);

    // A reader that had the file open still sees the old file whole: the
    // new one took its place instead of being written into it.
    char buffer[32] = {};
    EXPECT_EQ(::read(reader, buffer, sizeof buffer - 1), 6);
    EXPECT_STREQ(buffer, "A old\n");
    close(reader);

    EXPECT_EQ(contents("params"), "A new\n");
    EXPECT_EQ(modeOf(path("params")), 0640u);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"params"});
}

// Renaming over a file needs only the directory's permission; a file the
// writer could not open for writing must stay as it is all the same. Root
// may write anything, so as root the write runs in a child that has given
// up its privileges.
TEST_F(ParamFile, FileThatCannotBeWrittenIsLeftAlone)
{
    put("params", "A old\n");
    ASSERT_EQ(chmod(path("params").c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        ParamMap params = {{"A", "new"}};
        ParamUloz(path("params"), params);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    EXPECT_EQ(contents("params"), "A old\n");
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"params"});
}

TEST_F(ParamFile, NewFileGetsTheUsualMode)
{
    mode_t previous = umask(027);
    ParamMap params = {{"A", "1"}};
    ParamUloz(path("params"), params);
    umask(previous);

    EXPECT_EQ(contents("params"), "A 1\n");
    EXPECT_EQ(modeOf(path("params")), 0640u);
}

TEST_F(ParamFile, SymbolicLinksLeadToTheFileReplaced)
{
    ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("links").c_str(), 0755), 0);
    put("real/params", "A old\n");
    ASSERT_EQ(chmod(path("real/params").c_str(), 0604), 0);
    // A relative link to an absolute link to the file.
    ASSERT_EQ(symlink(path("real/params").c_str(), path("links/absolute").c_str()), 0);
    ASSERT_EQ(symlink("absolute", path("links/relative").c_str()), 0);
    // A link to a file that does not exist yet.
    ASSERT_EQ(symlink("../real/fresh", path("links/dangling").c_str()), 0);

    ParamMap params = {{"A", "new"}};
    ParamUloz(path("links/relative"), params);
    ParamUloz(path("links/dangling"), params);

    EXPECT_EQ(contents("real/params"), "A new\n");
    EXPECT_EQ(modeOf(path("real/params")), 0604u);
    EXPECT_EQ(contents("real/fresh"), "A new\n");
    for (const char* link : {"links/absolute", "links/relative", "links/dangling"}) {
        struct stat st;
        ASSERT_EQ(lstat(path(link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    EXPECT_EQ(entries(path("real")), (std::set<std::string>{"params", "fresh"}));
    EXPECT_EQ(entries(path("links")), (std::set<std::string>{"absolute", "relative", "dangling"}));
}

TEST_F(ParamFile, WritingWhereNoFileCanBeIsSilent)
{
    ParamMap params = {{"A", "1"}};
    ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ParamUloz("", params);
    ParamUloz(path("missing/params"), params);
    ParamUloz(path("loop"), params);
    ParamUloz(dir.path(), params);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"loop"});
}

TEST_F(ParamFile, FifoIsWrittenNotReplaced)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    ParamMap params = {{"A", "1"}};
    ParamUloz(path("fifo"), params);

    char buffer[16] = {};
    EXPECT_EQ(::read(reader, buffer, sizeof buffer - 1), 4);
    EXPECT_STREQ(buffer, "A 1\n");
    close(reader);
    struct stat st;
    ASSERT_EQ(lstat(path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(ParamTisk, PrintsAFramedList)
{
    const std::string rule = "----------------------\n";
    const std::string heading = rule + "----tisk parametru----\n" + rule;

    ParamMap none;
    testing::internal::CaptureStdout();
    ParamTisk(none);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), heading + rule);

    ParamMap params = {{"b", "x y"}, {"A", ""}};
    testing::internal::CaptureStdout();
    ParamTisk(params);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), heading + "A '' \nb 'x y' \n" + rule);
}

TEST(ParamKombi, SourceEntriesWin)
{
    ParamMap target = {{"A", "1"}, {"B", "2"}};
    ParamMap source = {{"B", "3"}, {"E", "4"}};
    ParamKombi(target, source);
    EXPECT_EQ(target, (ParamMap{{"A", "1"}, {"B", "3"}, {"E", "4"}}));
    EXPECT_EQ(source, (ParamMap{{"B", "3"}, {"E", "4"}}));

    ParamMap empty;
    ParamKombi(target, empty);
    EXPECT_EQ(target, (ParamMap{{"A", "1"}, {"B", "3"}, {"E", "4"}}));
}

} // namespace
