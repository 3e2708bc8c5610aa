#include "gpio_sim.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "diagnostics.h"
#include "file_handles.h"

namespace {

struct SimHeader {
    // volatile: the other side changes these bytes behind the compiler's
    // back.
    volatile char* bytes;
    std::string path;  // for the message of a failed unmapping
};

SimHeader& headerOf(void* context)
{
    return *static_cast<SimHeader*>(context);
}

bool onHeader(int pin)
{
    return pin >= 0 && pin < kSimPins;
}

bool simSetMode(void* context, int pin, int mode)
{
    if (!onHeader(pin))
        return true;
    if (mode == kModeInput)
        headerOf(context).bytes[kSimModeOffset + pin] = 'I';
    else if (mode == kModeOutput)
        headerOf(context).bytes[kSimModeOffset + pin] = 'O';
    return true;
}

int simRead(void* context, int pin)
{
    return onHeader(pin) && headerOf(context).bytes[pin] == '1' ? 1 : 0;
}

bool simWrite(void* context, int pin, int value)
{
    if (onHeader(pin))
        headerOf(context).bytes[pin] = value != 0 ? '1' : '0';
    return true;
}

void simClose(void* context)
{
    SimHeader* header = static_cast<SimHeader*>(context);
    if (munmap(const_cast<char*>(header->bytes), kSimFileSize) != 0)
        warnErrno("cannot unmap the sim file %s", header->path.c_str());
    delete header;
}

std::string initialContent()
{
    std::string content(kSimFileSize, '0');
    content.replace(kSimModeOffset, kSimPins, kSimPins, '-');
    content[kSimPins] = '\n';
    content[kSimFileSize - 1] = '\n';
    return content;
}

std::string cannotOpen(const std::string& path, int error)
{
    return "cannot open the sim file " + path + ": " + std::strerror(error);
}

// Why a file of this status cannot be the simulated header; empty when it
// can. Mapping a shorter file would fault on access past its end.
std::string refusedFile(const std::string& path, const struct stat& status)
{
    if (!S_ISREG(status.st_mode))
        return "the sim file " + path + " is not a regular file";
    if (status.st_size != kSimFileSize)
        return "the sim file " + path + " has " + std::to_string(static_cast<long long>(status.st_size))
               + " bytes, expected " + std::to_string(kSimFileSize);
    return "";
}

// Opens path, creating it with every level low and no mode set when it does
// not exist yet. Returns -1 after reporting.
int openHeaderFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd == -1 && errno == EEXIST)
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    else if (fd != -1) {
        const std::string content = initialContent();
        const ssize_t written = write(fd, content.data(), content.size());
        if (written != static_cast<ssize_t>(content.size())) {
            warn("cannot initialise the sim file %s: %s", path.c_str(),
                 written == -1 ? std::strerror(errno) : "short write");
            ::close(fd);
            unlink(path.c_str());
            return -1;
        }
    }
    if (fd == -1)
        warn("%s", cannotOpen(path, errno).c_str());
    return fd;
}

GpioOpened simOpen(const std::string& path, void** context, std::string&)
{
    FileDescriptor file(openHeaderFile(path));
    if (!file.valid())
        return GpioOpened::Failed;

    struct stat status;
    if (fstat(file.get(), &status) == -1) {
        warnErrno("cannot stat the sim file %s", path.c_str());
        return GpioOpened::Failed;
    }
    const std::string refused = refusedFile(path, status);
    if (!refused.empty()) {
        warn("%s", refused.c_str());
        return GpioOpened::Failed;
    }

    void* mapped = mmap(nullptr, kSimFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED) {
        warnErrno("cannot map the sim file %s", path.c_str());
        return GpioOpened::Failed;
    }
    *context = new SimHeader{static_cast<volatile char*>(mapped), path};
    return GpioOpened::Yes;
}

}  // namespace

const GpioBackend kSimBackend = {false,   simOpen, simSetMode, simRead, simWrite, simClose,
                                 nullptr, nullptr, nullptr,    nullptr, nullptr};

std::string simFileRefusal(const std::string& path)
{
    // What the two opens of openHeaderFile would meet, asked of the file
    // system instead: a device is not opened, so that looking at it cannot
    // change it.
    struct stat status;
    if (lstat(path.c_str(), &status) == -1) {
        if (errno != ENOENT)
            return cannotOpen(path, errno);
        // Created where the directory lets the bridge write.
        const std::size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        return access(dir.c_str(), W_OK | X_OK) == -1 ? cannotOpen(path, errno) : "";
    }
    // A dangling link makes the creating open fail on it, the plain one on
    // what it names.
    if (stat(path.c_str(), &status) == -1)
        return cannotOpen(path, errno);
    if (S_ISDIR(status.st_mode))
        return cannotOpen(path, EISDIR);
    if (S_ISSOCK(status.st_mode))
        return cannotOpen(path, ENXIO);
    if (access(path.c_str(), R_OK | W_OK) == -1)
        return cannotOpen(path, errno);
    return refusedFile(path, status);
}
