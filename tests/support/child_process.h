// Runs a program of the project as a child process in a process group of
// its own, collects its standard output and error line by line with the
// time each line arrived, and lets a test wait for lines, send signals and
// collect the exit status. The whole group is killed when the object goes,
// so no command a test started outlives it.
#ifndef TESTS_CHILD_PROCESS_H
#define TESTS_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct OutputLine {
    std::string text;
    std::chrono::steady_clock::time_point at;
};

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::chrono::steady_clock::time_point started() const { return started_; }

    // Waits until a line of standard output satisfies match; returns its
    // index in stdoutLines(), or nothing after the time-out.
    std::optional<size_t> waitForLine(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds timeout, size_t from = 0);
    std::optional<size_t> waitForLineContaining(const std::string& needle, std::chrono::milliseconds timeout,
                                                size_t from = 0);

    std::vector<OutputLine> stdoutLines();
    std::vector<OutputLine> stderrLines();

    void signal(int signo);
    // Exit status as waitpid reports it, or nothing after the time-out.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    // Sends SIGINT every interval until the process ends; returns its status.
    std::optional<int> interruptUntilExit(std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds interval = std::chrono::milliseconds(500));

private:
    void readLoop(int fd, std::vector<OutputLine>& into, std::string& partial);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<OutputLine> out_;
    std::vector<OutputLine> err_;
    std::string outPartial_;
    std::string errPartial_;
    std::thread outReader_;
    std::thread errReader_;
};

// A fresh temporary directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes content to name in the directory and returns the full path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

std::string ReadWholeFile(const std::string& path);
bool ProcessExists(pid_t pid);

#endif
