#include "gpio_sim.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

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
        std::fprintf(stderr, "pinbridge: cannot unmap the sim file %s: %s\n", header->path.c_str(),
                     std::strerror(errno));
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
            std::fprintf(stderr, "pinbridge: cannot initialise the sim file %s: %s\n",
                         path.c_str(), written == -1 ? std::strerror(errno) : "short write");
            ::close(fd);
            unlink(path.c_str());
            return -1;
        }
    }
    if (fd == -1)
        std::fprintf(stderr, "pinbridge: cannot open the sim file %s: %s\n", path.c_str(),
                     std::strerror(errno));
    return fd;
}

GpioOpened simOpen(const std::string& path, void** context, std::string&)
{
    FileDescriptor file(openHeaderFile(path));
    if (!file.valid())
        return GpioOpened::Failed;

    struct stat status;
    if (fstat(file.get(), &status) == -1) {
        std::fprintf(stderr, "pinbridge: cannot stat the sim file %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return GpioOpened::Failed;
    }
    // Mapping a shorter file would fault on access past its end.
    if (!S_ISREG(status.st_mode)) {
        std::fprintf(stderr, "pinbridge: the sim file %s is not a regular file\n", path.c_str());
        return GpioOpened::Failed;
    }
    if (status.st_size != kSimFileSize) {
        std::fprintf(stderr, "pinbridge: the sim file %s has %lld bytes, expected %d\n",
                     path.c_str(), static_cast<long long>(status.st_size), kSimFileSize);
        return GpioOpened::Failed;
    }

    void* mapped = mmap(nullptr, kSimFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED) {
        std::fprintf(stderr, "pinbridge: cannot map the sim file %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return GpioOpened::Failed;
    }
    *context = new SimHeader{static_cast<volatile char*>(mapped), path};
    return GpioOpened::Yes;
}

}  // namespace

const GpioBackend kSimBackend = {false, simOpen, simSetMode, simRead, simWrite, simClose};
