// The directory part of a path, as dirname(1) gives it for the paths of
// this installation's files, without dirname(3)'s writing into its argument.
#ifndef SUPPORT_PATH_PARTS_H
#define SUPPORT_PATH_PARTS_H

#include <string>

inline std::string DirectoryOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

#endif
