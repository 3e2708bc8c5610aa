// The command both schedulers run in the scheduler benchmark: appends the
// moment it began, on the uptime clock (CLOCK_BOOTTIME, the clock behind
// /proc/uptime and sysinfo's uptime that pacer reads), as one line of
// seconds with nine decimals to FILE.
//
//   start_stamp FILE
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char* argv[])
{
    // First, before anything that takes time.
    timespec now;
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        std::fprintf(stderr, "start_stamp: clock_gettime: %s\n", std::strerror(errno));
        return 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: start_stamp FILE\n");
        return 64;
    }
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%lld.%09ld\n", static_cast<long long>(now.tv_sec),
                                     static_cast<long>(now.tv_nsec));
    // O_APPEND: one write per line, so lines never mix even if two runs
    // overlapped.
    const int fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1) {
        std::fprintf(stderr, "start_stamp: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const ssize_t written = write(fd, line, static_cast<size_t>(length));
    const bool closed = close(fd) == 0;
    if (written != length || !closed) {
        std::fprintf(stderr, "start_stamp: %s: %s\n", argv[1],
                     written == -1 || !closed ? std::strerror(errno) : "short write");
        return 1;
    }
    return 0;
}
