#include "fuzz_input_file.h"
#include "file_handles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void Fail(const char* call, const std::string& what)
{
    std::fprintf(stderr, "fuzz harness: %s %s: %s\n", call, what.c_str(), std::strerror(errno));
    std::abort();
}

struct InputFile {
    FileDescriptor fd;
    std::string path;

    InputFile() : fd(memfd_create("fuzz-input", MFD_CLOEXEC))
    {
        if (!fd.valid())
            Fail("memfd_create", "fuzz-input");
        // Opening the descriptor's /proc entry gives a fresh open file with
        // its own offset, as opening a path on disk would.
        path = "/proc/self/fd/" + std::to_string(fd.get());
    }
};

} // namespace

const std::string& WriteFuzzInputFile(const uint8_t* data, size_t size)
{
    static InputFile file;
    if (ftruncate(file.fd.get(), 0) != 0)
        Fail("ftruncate", file.path);
    size_t done = 0;
    while (done < size) {
        const ssize_t written = pwrite(file.fd.get(), data + done, size - done, static_cast<off_t>(done));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            Fail("pwrite", file.path);
        }
        done += static_cast<size_t>(written);
    }
    return file.path;
}

void SilenceStandardOutput()
{
    std::fflush(stdout);
    FileDescriptor devnull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!devnull.valid())
        Fail("open", "/dev/null");
    if (dup2(devnull.get(), STDOUT_FILENO) < 0)
        Fail("dup2", "/dev/null onto standard output");
}
