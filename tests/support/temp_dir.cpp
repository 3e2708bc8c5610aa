#include "temp_dir.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "whole_file.h"

TempDir::TempDir()
{
    std::string error;
    if (!dir_.create("valdor-test-", error))
        throw std::runtime_error(error);
}

std::string TempDir::write(const std::string& name, const std::string& content) const
{
    const std::string full = file(name);
    WriteWholeFile(full, content);
    return full;
}

void WriteWholeFile(const std::string& path, const std::string& content)
{
    if (!ReplaceFileContent(path, content))
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}
