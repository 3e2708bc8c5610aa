#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp")
                          + "/pinbridge-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr)
        dir_ = pattern;
}

TempDir::~TempDir()
{
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void writeByte(const std::string& path, int offset, char byte)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd == -1 || pwrite(fd, &byte, 1, offset) != 1)
        std::perror(path.c_str());
    if (fd != -1)
        close(fd);
}

int countOf(const std::string& text, const std::string& needle)
{
    int count = 0;
    for (std::string::size_type at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        count++;
    return count;
}

int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !reap(false)) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    if (outFd_ != -1)
        close(outFd_);
    if (errFd_ != -1)
        close(errFd_);
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const SpawnOptions& options)
{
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
        const std::string name = variable.substr(0, variable.find('='));
        bool replaced = false;
        for (const std::string& extra : options.env)
            replaced = replaced || extra.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            envStrings.push_back(variable);
    }
    envStrings.insert(envStrings.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (std::string& variable : envStrings)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    // A fresh start forgets the previous run, which must have ended.
    for (int* fd : {&outFd_, &errFd_})
        if (*fd != -1) {
            close(*fd);
            *fd = -1;
        }
    out_.clear();
    err_.clear();
    exitStatus_ = -1;
    termSignal_ = 0;

    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) == -1)
        return false;
    if (pipe2(errPipe, O_CLOEXEC) == -1) {
        close(outPipe[0]);
        close(outPipe[1]);
        return false;
    }
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);

    pid_ = fork();
    if (pid_ == 0) {
        dup2(devNull, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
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
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }

    close(outPipe[1]);
    close(errPipe[1]);
    if (devNull != -1)
        close(devNull);
    if (pid_ == -1) {
        close(outPipe[0]);
        close(errPipe[0]);
        return false;
    }
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    return true;
}

void ChildProcess::collect(int timeoutMs)
{
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0)
        return;
    char buffer[4096];
    for (pollfd& entry : fds) {
        if (entry.fd == -1 || (entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        const ssize_t got = read(entry.fd, buffer, sizeof(buffer));
        std::string& into = entry.fd == outFd_ ? out_ : err_;
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(entry.fd);
            (entry.fd == outFd_ ? outFd_ : errFd_) = -1;
        }
    }
}

bool ChildProcess::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (outFd_ == -1 && errFd_ == -1) {
            // Output is complete; only the process's end can still change
            // what done() sees.
            if (!reap(false))
                usleep(10000);
            else if (!done())
                return false;
            continue;
        }
        collect(50);
    }
    return true;
}

bool ChildProcess::waitForOutput(const std::string& text, int count)
{
    return waitFor([&] { return countOf(out_, text) >= count; });
}

bool ChildProcess::reap(bool wait)
{
    if (pid_ <= 0)
        return true;
    int status = 0;
    const pid_t result = waitpid(pid_, &status, wait ? 0 : WNOHANG);
    if (result != pid_)
        return false;
    if (WIFEXITED(status))
        exitStatus_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        termSignal_ = WTERMSIG(status);
    pid_ = -1;
    return true;
}

int ChildProcess::waitExit(std::chrono::milliseconds timeout)
{
    const bool ended = waitFor([&] { return pid_ <= 0 || reap(false); }, timeout);
    if (!ended) {
        kill(pid_, SIGKILL);
        reap(true);
        return -1;
    }
    // Whatever is still in the pipes belongs to the output.
    while (outFd_ != -1 || errFd_ != -1)
        collect(1000);
    return exitStatus_;
}

bool ChildProcess::running()
{
    return pid_ > 0 && !reap(false);
}

void ChildProcess::signal(int sig)
{
    if (pid_ > 0)
        kill(pid_, sig);
}

std::string blankSim()
{
    return std::string(64, '0') + "\n" + std::string(64, '-') + "\n";
}

bool Bridge::start(const std::string& pinmap, const BridgeSetup& setup)
{
    writeFile(dir.path("pinmap.conf"), pinmap);
    if (!setup.simContent.empty())
        writeFile(simFile(), setup.simContent);
    const auto& extra = setup.args;
    const bool quiet = std::find(extra.begin(), extra.end(), "-q") != extra.end()
                       || std::find(extra.begin(), extra.end(), "--quiet") != extra.end();

    // Another test may take the free port before the bridge binds it: then
    // try another one.
    for (int attempt = 0; attempt < 3; attempt++) {
        port = freePort();
        std::vector<std::string> args = {"-c", dir.path("pinmap.conf"), "-p", std::to_string(port)};
        if (setup.sim) {
            args.push_back("-g");
            args.push_back("sim:" + simFile());
        }
        args.insert(args.end(), extra.begin(), extra.end());
        if (!process.start(PINBRIDGE_PATH, args, setup.spawn))
            return false;

        // Quiet, the bridge prints nothing once it listens; a connection
        // that closes at once shows it is there.
        const bool up = process.waitFor([&] {
            if (!process.running())
                return true;
            if (!quiet)
                return countOf(process.out(), "Reading finish\n") > 0;
            const int fd = connectRaw(port);
            if (fd == -1)
                return false;
            close(fd);
            return true;
        });
        if (up && process.running())
            return !quiet || process.waitForOutput("Connection closed on socket");
        if (process.waitExit() != 255 || countOf(process.err(), "Unable to listen") == 0)
            return false;
    }
    return false;
}

char Bridge::level(int pin) const
{
    const std::string content = readFile(simFile());
    return pin >= 0 && pin < 64 && content.size() == 130 ? content[pin] : '?';
}

char Bridge::mode(int pin) const
{
    const std::string content = readFile(simFile());
    return pin >= 0 && pin < 64 && content.size() == 130 ? content[65 + pin] : '?';
}

void Bridge::setLevel(int pin, char level) const
{
    writeByte(simFile(), pin, level);
}

int Bridge::refreshes() const
{
    return countOf(process.out(), "Reading finish\n");
}

bool Bridge::waitRefreshes(int count)
{
    return process.waitFor([&] { return refreshes() >= count; });
}

void ModbusDeleter::operator()(modbus_t* client) const
{
    modbus_close(client);
    modbus_free(client);
}

ModbusClient connectClient(int port)
{
    ModbusClient client(modbus_new_tcp("127.0.0.1", port));
    if (!client)
        return nullptr;
    modbus_set_response_timeout(client.get(), 10, 0);
    if (modbus_connect(client.get()) == -1)
        return nullptr;
    return client;
}

int connectRaw(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}
