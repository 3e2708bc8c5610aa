// A simulated pin header kept in a small file that is mapped shared, so that
// another process (a test, a demonstration) sees output levels as soon as
// they are written and sets input levels by writing their bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "file_handles.h"
#include "gpio.h"

namespace {

// volatile: the other side changes these bytes behind the compiler's back.
volatile char* header = nullptr;

bool onHeader(int pin)
{
    return pin >= 0 && pin < kSimPins;
}

int simSetup()
{
    return 0;
}

void simPinMode(int pin, int mode)
{
    if (!onHeader(pin))
        return;
    if (mode == kModeInput)
        header[kSimModeOffset + pin] = 'I';
    else if (mode == kModeOutput)
        header[kSimModeOffset + pin] = 'O';
}

int simDigitalRead(int pin)
{
    return onHeader(pin) && header[pin] == '1' ? 1 : 0;
}

void simDigitalWrite(int pin, int value)
{
    if (onHeader(pin))
        header[pin] = value != 0 ? '1' : '0';
}

void simClose()
{
    if (header != nullptr)
        munmap(const_cast<char*>(header), kSimFileSize);
    header = nullptr;
}

const _gpio_backend backend = {simSetup, simPinMode, simDigitalRead, simDigitalWrite, simClose};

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

}  // namespace

const _gpio_backend* gpioOpenSim(const std::string& path)
{
    simClose();
    FileDescriptor file(openHeaderFile(path));
    if (!file.valid())
        return nullptr;

    struct stat status;
    if (fstat(file.get(), &status) == -1) {
        std::fprintf(stderr, "pinbridge: cannot stat the sim file %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return nullptr;
    }
    // Mapping a shorter file would fault on access past its end.
    if (!S_ISREG(status.st_mode)) {
        std::fprintf(stderr, "pinbridge: the sim file %s is not a regular file\n", path.c_str());
        return nullptr;
    }
    if (status.st_size != kSimFileSize) {
        std::fprintf(stderr, "pinbridge: the sim file %s has %lld bytes, expected %d\n",
                     path.c_str(), static_cast<long long>(status.st_size), kSimFileSize);
        return nullptr;
    }

    void* mapped = mmap(nullptr, kSimFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED) {
        std::fprintf(stderr, "pinbridge: cannot map the sim file %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return nullptr;
    }
    header = static_cast<volatile char*>(mapped);
    return &backend;
}
