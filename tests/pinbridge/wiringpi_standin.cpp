// A stand-in for the board's wiringPi library, loaded by pinbridge's wiringpi
// backend in the tests. It records every call as one line in the file named
// by WIRINGPI_STANDIN_LOG; the pins listed in WIRINGPI_STANDIN_HIGH (comma
// separated) read 1, every other pin reads 0. wiringPiSetupPhys returns
// WIRINGPI_STANDIN_SETUP, 0 without it, as a wiringPi asked for error codes
// (WIRINGPI_CODES) does when it cannot reach the pins. While the file named
// by WIRINGPI_STANDIN_HANG exists, digitalRead hangs, as a read stuck in a
// driver would, after recording "hang".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void record(const std::string& call)
{
    const char* log = std::getenv("WIRINGPI_STANDIN_LOG");
    if (log == nullptr)
        return;
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd == -1)
        return;
    const std::string line = call + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::perror(log);
    close(fd);
}

bool high(int pin)
{
    const char* list = std::getenv("WIRINGPI_STANDIN_HIGH");
    if (list == nullptr)
        return false;
    std::string pins(",");
    pins.append(list).append(",");
    std::string wanted(",");
    wanted.append(std::to_string(pin)).append(",");
    return pins.find(wanted) != std::string::npos;
}

}  // namespace

extern "C" {

int wiringPiSetupPhys(void)
{
    record("wiringPiSetupPhys");
    const char* status = std::getenv("WIRINGPI_STANDIN_SETUP");
    return status != nullptr ? std::atoi(status) : 0;
}

void pinMode(int pin, int mode)
{
    record("pinMode " + std::to_string(pin) + " " + std::to_string(mode));
}

int digitalRead(int pin)
{
    const char* hang = std::getenv("WIRINGPI_STANDIN_HANG");
    if (hang != nullptr && access(hang, F_OK) == 0) {
        record("hang");
        while (access(hang, F_OK) == 0)
            usleep(10000);
    }
    record("digitalRead " + std::to_string(pin));
    return high(pin) ? 1 : 0;
}

void digitalWrite(int pin, int value)
{
    record("digitalWrite " + std::to_string(pin) + " " + std::to_string(value));
}
}
