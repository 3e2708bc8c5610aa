/*
 * Makes a uniquely named directory, removes it with its contents on destruction, and writes whole
 * text files.
 */
#include "scratch_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

ScratchDir::~ScratchDir()
{
    // path_ stays empty until create() has succeeded, so there is nothing to remove.
    if (path_.empty())
        return;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    if (error)
        std::fprintf(stderr, "cannot remove %s: %s\n", path_.c_str(), error.message().c_str());
}

bool ScratchDir::create(const std::string& prefix)
{
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/" + prefix
        + ".XXXXXX";
    // mkdtemp writes the final name over the X's, so it gets a writable, terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        std::fprintf(stderr, "mkdtemp %s: %s\n", pattern.c_str(), std::strerror(errno));
        return false;
    }
    path_ = name.data();
    return true;
}

bool writeTextFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    // Closing flushes the buffer, so a write that fails only then still shows in the test below.
    file.close();
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}
