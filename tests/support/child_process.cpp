#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

// Both ends close at exec; the child gets the write end as one of its
// standard streams.
bool makePipe(FileDescriptor& readEnd, FileDescriptor& writeEnd)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    readEnd = FileDescriptor(ends[0]);
    writeEnd = FileDescriptor(ends[1]);
    return true;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const SpawnOptions& options)
{
    if (!start(program, args, options))
        throw std::runtime_error(startError_);
}

ChildProcess::~ChildProcess()
{
    finish();
}

void ChildProcess::finish()
{
    child_.kill();
    for (Stream* stream : {&out_, &err_})
        if (stream->reader.joinable())
            stream->reader.join();
    // In the sanitizer builds a report from the program under test fails
    // the test, also when the test ended the program itself.
    for (const OutputLine& line : err_.lines)
        if (line.text.find("Sanitizer") != std::string::npos || line.text.find("runtime error:") != std::string::npos)
            ADD_FAILURE() << "sanitizer report from child " << child_.pid() << ": " << line.text;
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const SpawnOptions& options)
{
    finish();
    out_ = Stream();
    err_ = Stream();
    startError_.clear();

    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    FileDescriptor outRead, outWrite, errRead, errWrite;
    if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
        startError_ = "cannot start " + program + ": pipe: " + std::strerror(errno);
        return false;
    }

    started_ = std::chrono::steady_clock::now();
    if (!child_.start(argv, outWrite.get(), errWrite.get(), options, startError_))
        return false;
    // Only the child may hold the write ends, so that its end is the
    // readers' end of file.
    outWrite.close();
    errWrite.close();
    startReader(std::move(outRead), out_);
    startReader(std::move(errRead), err_);
    return true;
}

void ChildProcess::startReader(FileDescriptor fd, Stream& into)
{
    into.reader = std::thread([this, &into, fd = std::move(fd)] { readLoop(fd.get(), into); });
}

void ChildProcess::readLoop(int fd, Stream& into)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        into.text.append(buf, static_cast<size_t>(n));
        into.partial.append(buf, static_cast<size_t>(n));
        std::string::size_type nl;
        while ((nl = into.partial.find('\n')) != std::string::npos) {
            into.lines.push_back({into.partial.substr(0, nl), now});
            into.partial.erase(0, nl + 1);
        }
        changes_++;
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!into.partial.empty()) {
        into.lines.push_back({into.partial, std::chrono::steady_clock::now()});
        into.partial.clear();
    }
    into.ended = true;
    changes_++;
    changed_.notify_all();
}

std::optional<size_t> ChildProcess::waitForLine(const std::function<bool(const std::string&)>& match,
                                                std::chrono::milliseconds timeout, size_t from)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::vector<OutputLine>& lines = out_.lines;
    size_t next = from;
    for (;;) {
        for (; next < lines.size(); ++next)
            if (match(lines[next].text))
                return next;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; next < lines.size(); ++next)
                if (match(lines[next].text))
                    return next;
            return std::nullopt;
        }
    }
}

std::optional<size_t> ChildProcess::waitForLineContaining(const std::string& needle,
                                                          std::chrono::milliseconds timeout, size_t from)
{
    return waitForLine([&](const std::string& line) { return line.find(needle) != std::string::npos; },
                       timeout, from);
}

bool ChildProcess::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::uint64_t seen;
        bool complete;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen = changes_;
            complete = out_.ended && err_.ended;
        }
        if (done())
            return true;
        // With the output complete only the process's end can still change
        // what done() sees.
        if (complete && !running())
            return done();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)),
                            [&] { return changes_ != seen; });
    }
}

bool ChildProcess::waitForOutput(const std::string& text, int count, std::chrono::milliseconds timeout)
{
    return waitFor([&] { return CountOf(out(), text) >= count; }, timeout);
}

std::vector<OutputLine> ChildProcess::stdoutLines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return out_.lines;
}

std::vector<OutputLine> ChildProcess::stderrLines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return err_.lines;
}

std::string ChildProcess::out() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return out_.text;
}

std::string ChildProcess::err() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return err_.text;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout)
{
    return child_.waitEnded(timeout);
}

int ChildProcess::exitCode(std::chrono::milliseconds timeout)
{
    const std::optional<int> status = waitExit(timeout);
    if (!status) {
        child_.kill();
        return -1;
    }
    // Whatever is still in the pipes belongs to the output.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return out_.ended && err_.ended; });
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::optional<int> ChildProcess::interruptUntilExit(std::chrono::milliseconds timeout,
                                                    std::chrono::milliseconds interval)
{
    return child_.signalUntilEnded(SIGINT, interval, timeout);
}

int CountOf(const std::string& text, const std::string& needle)
{
    if (needle.empty())
        return 0;
    int count = 0;
    for (std::string::size_type at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        count++;
    return count;
}

bool ProcessExists(pid_t pid)
{
    // A zombie still exists for kill(); look at its state too.
    if (kill(pid, 0) != 0)
        return false;
    const std::optional<ProcStat> stat = ReadProcStat(pid);
    return !stat || stat->state != 'Z';
}

long long PeakMemory(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return 0;
}
