#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
{
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    started_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid_ == 0) {
        setpgid(0, 0);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        // The child must see SIGINT with its default disposition whatever
        // the test runner did with it.
        ::signal(SIGINT, SIG_DFL);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    setpgid(pid_, pid_);
    close(outPipe[1]);
    close(errPipe[1]);
    outReader_ = std::thread([this, fd = outPipe[0]] { readLoop(fd, out_, outPartial_); });
    errReader_ = std::thread([this, fd = errPipe[0]] { readLoop(fd, err_, errPartial_); });
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        if (!reaped_)
            waitpid(pid_, &status_, 0);
    }
    if (outReader_.joinable())
        outReader_.join();
    if (errReader_.joinable())
        errReader_.join();
    // In the sanitizer builds a report from the program under test fails
    // the test, also when the test ended the program itself.
    for (const OutputLine& line : err_)
        if (line.text.find("Sanitizer") != std::string::npos || line.text.find("runtime error:") != std::string::npos)
            ADD_FAILURE() << "sanitizer report from child " << pid_ << ": " << line.text;
}

void ChildProcess::readLoop(int fd, std::vector<OutputLine>& into, std::string& partial)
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
        partial.append(buf, static_cast<size_t>(n));
        std::string::size_type nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            into.push_back({partial.substr(0, nl), now});
            partial.erase(0, nl + 1);
        }
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!partial.empty()) {
        into.push_back({partial, std::chrono::steady_clock::now()});
        partial.clear();
    }
    changed_.notify_all();
}

std::optional<size_t> ChildProcess::waitForLine(const std::function<bool(const std::string&)>& match,
                                                std::chrono::milliseconds timeout, size_t from)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t next = from;
    for (;;) {
        for (; next < out_.size(); ++next)
            if (match(out_[next].text))
                return next;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; next < out_.size(); ++next)
                if (match(out_[next].text))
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

std::vector<OutputLine> ChildProcess::stdoutLines()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::vector<OutputLine> ChildProcess::stderrLines()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

void ChildProcess::signal(int signo)
{
    if (!reaped_)
        kill(pid_, signo);
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout)
{
    if (reaped_)
        return status_;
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

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/valdor-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const
{
    const std::string full = file(name);
    std::ofstream f(full, std::ios::binary);
    f << content;
    if (!f)
        throw std::runtime_error("cannot write " + full);
    return full;
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool ProcessExists(pid_t pid)
{
    // A zombie still exists for kill(); look at its state too.
    if (kill(pid, 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = content.rfind(')');
    return close == std::string::npos || content.size() < close + 3 || content[close + 2] != 'Z';
}
