// The scratch directory of harness/, and the test's throwing wrapper on it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "scratch_dir.h"
#include "temp_dir.h"

namespace {

// Sets TMPDIR for the life of the object.
class TmpdirAs {
public:
    explicit TmpdirAs(const std::string& value)
    {
        if (const char* old = getenv("TMPDIR"))
            previous_ = old;
        setenv("TMPDIR", value.c_str(), 1);
    }
    ~TmpdirAs()
    {
        if (previous_)
            setenv("TMPDIR", previous_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    TmpdirAs(const TmpdirAs&) = delete;
    TmpdirAs& operator=(const TmpdirAs&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace

TEST(ScratchDir, IsMadeUnderTmpdirAndGoesWithItsContent)
{
    TempDir base;
    std::string path;
    {
        TmpdirAs tmpdir(base.path());
        ScratchDir scratch;
        std::string error;
        ASSERT_TRUE(scratch.create("probe.", error)) << error;
        path = scratch.path();
        EXPECT_EQ(path.rfind(base.path() + "/probe.", 0), 0u) << path;
        EXPECT_EQ(path.size(), base.path().size() + std::string("/probe.XXXXXX").size()) << path;
        EXPECT_TRUE(std::filesystem::is_directory(path));

        EXPECT_TRUE(scratch.write("table", "0;true\n"));
        EXPECT_EQ(ReadWholeFile(scratch.file("table")), "0;true\n");
        ASSERT_EQ(mkdir(scratch.file("starts").c_str(), 0755), 0);
        EXPECT_TRUE(scratch.write("starts/1", "x"));
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

TEST(ScratchDir, EveryCreateIsAFreshDirectory)
{
    ScratchDir first, second;
    ASSERT_TRUE(first.create("valdor-probe-"));
    ASSERT_TRUE(second.create("valdor-probe-"));
    EXPECT_NE(first.path(), second.path());
}

TEST(ScratchDir, AnEmptyTmpdirMeansTmp)
{
    TmpdirAs tmpdir("");
    ScratchDir scratch;
    ASSERT_TRUE(scratch.create("valdor-probe-"));
    EXPECT_EQ(scratch.path().rfind("/tmp/valdor-probe-", 0), 0u) << scratch.path();
}

TEST(ScratchDir, AFailedCreateNamesThePattern)
{
    TempDir base;
    TmpdirAs tmpdir(base.file("missing"));
    ScratchDir scratch;
    std::string error;
    EXPECT_FALSE(scratch.create("probe.", error));
    EXPECT_NE(error.find(base.file("missing") + "/probe.XXXXXX"), std::string::npos) << error;
    EXPECT_TRUE(scratch.path().empty());
}

TEST(ScratchDir, AFailedWriteIsFalse)
{
    ScratchDir scratch;
    ASSERT_TRUE(scratch.create("valdor-probe-"));
    EXPECT_FALSE(scratch.write("no-such-dir/file", "x"));
    EXPECT_FALSE(std::filesystem::exists(scratch.file("no-such-dir")));
}

TEST(TempDir, ThrowsWhenItCannotBeMade)
{
    TempDir base;
    TmpdirAs tmpdir(base.file("missing"));
    EXPECT_THROW(TempDir(), std::runtime_error);
}

TEST(TempDir, WritesAndReadsWholeFiles)
{
    TempDir dir;
    const std::string path = dir.write("f", "one\ntwo");
    EXPECT_EQ(path, dir.file("f"));
    EXPECT_EQ(ReadWholeFile(path), "one\ntwo");
    WriteWholeFile(path, "3");
    EXPECT_EQ(ReadWholeFile(path), "3");
    EXPECT_THROW(WriteWholeFile(dir.file("missing/f"), "x"), std::runtime_error);
    EXPECT_EQ(ReadWholeFile(dir.file("missing/f")), "");
}
