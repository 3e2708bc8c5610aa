// The daemons' error lines: the program's name, the text and, for
// warnErrno, the text of errno, reaching standard error in one write, with
// errno left as the caller had it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "file_handles.h"

// This executable links neither daemon's core, which define the name for
// the daemons; a name of its own shows that the line takes it from here.
extern const char kProgramName[] = "diagnostics_test";

namespace {

// Standard error as one end of a datagram socket pair while the object
// lives: every write(2) arrives as a message of its own, so a line written
// in pieces comes out as several.
class CapturedStderr {
public:
    CapturedStderr()
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) {
            ADD_FAILURE() << "socketpair: " << std::strerror(errno);
            return;
        }
        reader_ = FileDescriptor(ends[0]);
        const FileDescriptor writer(ends[1]);
        redirect(writer.get());
    }
    // Standard error as the given descriptor instead.
    explicit CapturedStderr(int target) { redirect(target); }
    ~CapturedStderr() { restore(); }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    void restore()
    {
        if (!saved_.valid())
            return;
        if (dup2(saved_.get(), STDERR_FILENO) != STDERR_FILENO)
            ADD_FAILURE() << "cannot put standard error back: " << std::strerror(errno);
        saved_.close();
    }

    // What was written since, one string for each write.
    std::vector<std::string> writes() const
    {
        std::vector<std::string> messages;
        while (reader_.valid()) {
            std::string message(1 << 17, '\0');
            const ssize_t got = recv(reader_.get(), message.data(), message.size(), MSG_DONTWAIT);
            if (got < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    ADD_FAILURE() << "recv: " << std::strerror(errno);
                break;
            }
            message.resize(static_cast<std::size_t>(got));
            messages.push_back(message);
        }
        return messages;
    }

private:
    void redirect(int target)
    {
        saved_ = FileDescriptor(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
        if (!saved_.valid()) {
            ADD_FAILURE() << "cannot keep standard error: " << std::strerror(errno);
            return;
        }
        if (dup2(target, STDERR_FILENO) != STDERR_FILENO)
            ADD_FAILURE() << "cannot redirect standard error: " << std::strerror(errno);
    }

    FileDescriptor reader_;
    FileDescriptor saved_;
};

// A caller with a format of its own, as the bridge's option parser is.
void forwardedWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void forwardedWarning(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    vwarn(format, arguments);
    va_end(arguments);
}

struct Warning {
    const char* name;
    int errnoBefore;
    std::function<void()> call;
    std::string expected;
};

// Each of the three ways in, with and without errno's text, and a line
// longer than any buffer a formatter might keep on the stack.
std::vector<Warning> sampleWarnings()
{
    const std::string longText(20000, 'x');
    return {
        {"warn adds no errno text", ENOENT, [] { warn("cannot read %s at line %d", "/etc/pinmap.conf", 12); },
            "diagnostics_test: cannot read /etc/pinmap.conf at line 12\n"},
        {"warnErrno adds the text of errno", EACCES, [] { warnErrno("cannot open %s", "/dev/gpiochip0"); },
            std::string("diagnostics_test: cannot open /dev/gpiochip0: ") + std::strerror(EACCES) + "\n"},
        {"warnErrno with nothing to format", EADDRINUSE, [] { warnErrno("Unable to listen TCP connection"); },
            std::string("diagnostics_test: Unable to listen TCP connection: ") + std::strerror(EADDRINUSE) + "\n"},
        {"vwarn from a caller's own format", EPERM,
            [] { forwardedWarning("-%c needs a number, not \"%s\"", 'p', "x"); },
            "diagnostics_test: -p needs a number, not \"x\"\n"},
        {"a long line", EIO, [longText] { warn("%s", longText.c_str()); }, "diagnostics_test: " + longText + "\n"},
        {"a long line with errno", EIO, [longText] { warnErrno("%s", longText.c_str()); },
            "diagnostics_test: " + longText + ": " + std::strerror(EIO) + "\n"},
    };
}

TEST(Diagnostics, WriteEachLineWholeAndLeaveErrnoAsItWas)
{
    for (const Warning& warning : sampleWarnings()) {
        SCOPED_TRACE(warning.name);
        CapturedStderr captured;
        errno = warning.errnoBefore;
        warning.call();
        const int errnoAfter = errno;
        captured.restore();
        EXPECT_EQ(errnoAfter, warning.errnoBefore) << std::strerror(errnoAfter);
        EXPECT_EQ(captured.writes(), std::vector<std::string>{warning.expected});
    }
}

// Standard error that cannot be written to (a descriptor open for reading
// only) fails each write with EBADF: the caller's errno still comes back.
TEST(Diagnostics, LeaveErrnoAsItWasWhenTheWriteFails)
{
    const FileDescriptor readOnly(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(readOnly.valid()) << "/dev/null: " << std::strerror(errno);
    for (const Warning& warning : sampleWarnings()) {
        SCOPED_TRACE(warning.name);
        CapturedStderr captured(readOnly.get());
        errno = warning.errnoBefore;
        warning.call();
        const int errnoAfter = errno;
        captured.restore();
        EXPECT_EQ(errnoAfter, warning.errnoBefore) << std::strerror(errnoAfter);
    }
}

}  // namespace
