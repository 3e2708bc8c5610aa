/*
 * Keeps at most one child per object and reports failures on standard error. start kills an
 * earlier child before it opens the output file, and both running and stop finish with a kill,
 * which clears the group once the child itself has ended.
 */
#include "child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_handles.h"

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& stdoutPath)
{
    child_.kill();
    FileDescriptor output(open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!output.valid()) {
        std::fprintf(stderr, "cannot open %s: %s\n", stdoutPath.c_str(), std::strerror(errno));
        return false;
    }
    std::string error;
    if (child_.start(argv, output.get(), STDERR_FILENO, SpawnOptions{}, error))
        return true;
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
}

bool ChildProcess::running()
{
    if (child_.running())
        return true;
    // The child is gone, but processes it started may remain in its group.
    child_.kill();
    return false;
}

std::optional<int> ChildProcess::stop(int signo, std::chrono::milliseconds interval,
                                      std::chrono::milliseconds timeout)
{
    const std::optional<int> status = child_.signalUntilEnded(signo, interval, timeout);
    // No status from a started child means that the timeout ran out.
    if (!status && child_.started())
        std::fprintf(stderr, "%d did not end within %lld ms of signal %d; killed\n", static_cast<int>(child_.pid()),
                     static_cast<long long>(timeout.count()), signo);
    child_.kill();
    return status;
}
