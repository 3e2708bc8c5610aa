#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const SpawnOptions& options)
{
    if (!start(program, args, options))
        throw std::runtime_error("cannot start " + program + ": " + strerror(errno));
}

ChildProcess::~ChildProcess()
{
    finish();
}

void ChildProcess::finish()
{
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        if (!reaped_)
            waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    for (Stream* stream : {&out_, &err_})
        if (stream->reader.joinable())
            stream->reader.join();
    // In the sanitizer builds a report from the program under test fails
    // the test, also when the test ended the program itself.
    for (const OutputLine& line : err_.lines)
        if (line.text.find("Sanitizer") != std::string::npos || line.text.find("runtime error:") != std::string::npos)
            ADD_FAILURE() << "sanitizer report from child " << pid_ << ": " << line.text;
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const SpawnOptions& options)
{
    finish();
    pid_ = -1;
    reaped_ = false;
    status_ = 0;
    out_ = Stream();
    err_ = Stream();

    // Everything the child needs is built before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argvStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry != nullptr; entry++) {
        const std::string variable = *entry;
        const std::string prefix = variable.substr(0, variable.find('=')) + "=";
        if (std::none_of(options.env.begin(), options.env.end(),
                         [&](const std::string& extra) { return extra.compare(0, prefix.size(), prefix) == 0; }))
            envStrings.push_back(variable);
    }
    envStrings.insert(envStrings.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (std::string& variable : envStrings)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return false;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        const int saved = errno;
        close(outPipe[0]);
        close(outPipe[1]);
        errno = saved;
        return false;
    }
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);

    started_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        dup2(devNull, STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        if (options.occupyFdsUpTo > 0) {
            rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            if (limit.rlim_cur < 4096) {
                limit.rlim_cur = 4096;
                if (limit.rlim_max < limit.rlim_cur)
                    limit.rlim_max = limit.rlim_cur;
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            // The source sits above the range, so that filling the range
            // cannot replace it; dup2's copies stay open across exec.
            const int source = fcntl(devNull, F_DUPFD, options.occupyFdsUpTo + 1);
            for (int fd = 3; fd <= options.occupyFdsUpTo; fd++)
                dup2(source, fd);
            closefrom(options.occupyFdsUpTo + 1);
        }
        if (options.fileLimit > 0) {
            rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(options.fileLimit);
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    const int forkErrno = errno;
    if (pid_ > 0)
        setpgid(pid_, pid_);
    close(outPipe[1]);
    close(errPipe[1]);
    if (devNull != -1)
        close(devNull);
    if (pid_ < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        errno = forkErrno;
        return false;
    }
    out_.reader = std::thread([this, fd = outPipe[0]] { readLoop(fd, out_); });
    err_.reader = std::thread([this, fd = errPipe[0]] { readLoop(fd, err_); });
    return true;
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
    close(fd);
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

void ChildProcess::signal(int signo)
{
    if (pid_ > 0 && !reaped_)
        kill(pid_, signo);
}

bool ChildProcess::running()
{
    return pid_ > 0 && !waitExit(std::chrono::milliseconds(0));
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout)
{
    if (reaped_)
        return status_;
    if (pid_ <= 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int ChildProcess::exitCode(std::chrono::milliseconds timeout)
{
    const std::optional<int> status = waitExit(timeout);
    if (!status) {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        signal(SIGINT);
        if (auto status = waitExit(interval))
            return status;
    }
    return waitExit(std::chrono::milliseconds(0));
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
