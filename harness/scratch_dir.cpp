/*
 * A successful create stores the path that write builds on and the destructor removes.
 */
#include "scratch_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "whole_file.h"

ScratchDir::~ScratchDir()
{
    // Still empty when no create succeeded, so there is nothing to remove.
    if (path_.empty())
        return;
    // With an error_code remove_all reports a failed removal here; an exception leaving a
    // destructor would end the program.
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    if (error)
        std::fprintf(stderr, "cannot remove %s: %s\n", path_.c_str(), error.message().c_str());
}

bool ScratchDir::create(const std::string& prefix, std::string& error)
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset: prefix "run-" then gives "/tmp/run-XXXXXX".
    const std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix
        + "XXXXXX";
    // mkdtemp overwrites the X's in place, so it gets a writable, terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        error = "mkdtemp " + pattern + ": " + std::strerror(errno);
        return false;
    }
    path_ = name.data();
    return true;
}

bool ScratchDir::create(const std::string& prefix)
{
    std::string error;
    if (create(prefix, error))
        return true;
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
}

// Needs a successful create first: with path_ empty, "a" would become "/a".
bool ScratchDir::write(const std::string& name, const std::string& content) const
{
    const std::string path = file(name);
    if (ReplaceFileContent(path, content))
        return true;
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}
