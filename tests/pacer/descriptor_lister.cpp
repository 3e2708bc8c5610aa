// Started by pacer as a command: writes the descriptors it was started
// with, "N -> what it names" a line, to the file PREFIX followed by its
// pid, so that each start leaves a listing of its own. Its own directory
// descriptor is left out; nothing else is open before the listing ends.
#include "file_handles.h"
#include "whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PREFIX\n", argv[0]);
        return 2;
    }
    std::string listing;
    {
        const std::unique_ptr<DIR, DirCloser> fds(opendir("/proc/self/fd"));
        if (!fds) {
            std::perror("/proc/self/fd");
            return 1;
        }
        const int own = dirfd(fds.get());
        while (const dirent* entry = readdir(fds.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || std::atoi(name.c_str()) == own)
                continue;
            char target[4096];
            const ssize_t length = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
            listing += name + " -> " + (length >= 0 ? std::string(target, static_cast<std::size_t>(length)) : "?") +
                       "\n";
        }
    }
    const std::string path = argv[1] + std::to_string(getpid());
    FileDescriptor out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid() || !WriteAll(out.get(), listing) || !out.close()) {
        std::perror(path.c_str());
        return 1;
    }
    return 0;
}
