#include "gpio_wiringpi.h"

#include <dlfcn.h>

#include <memory>
#include <string>

#include "diagnostics.h"

namespace {

// The unversioned name first; the others are what wiringPi packages have
// installed without that link.
const char* const kLibraryNames[] = {
    "libwiringPi.so",
    "libwiringPi.so.3",
    "libwiringPi.so.2.52",
    "libwiringPi.so.2.50",
    "libwiringPi.so.2",
};

struct LibraryCloser {
    void operator()(void* library) const
    {
        if (dlclose(library) != 0) {
            const char* reason = dlerror();
            warn("cannot unload the wiringPi library: %s", reason != nullptr ? reason : "unknown error");
        }
    }
};

struct WiringPi {
    std::unique_ptr<void, LibraryCloser> library;
    int (*setupPhys)(void) = nullptr;
    void (*pinMode)(int pin, int mode) = nullptr;
    int (*digitalRead)(int pin) = nullptr;
    void (*digitalWrite)(int pin, int value) = nullptr;
};

WiringPi& libraryOf(void* context)
{
    return *static_cast<WiringPi*>(context);
}

// False, with the reason in failure, when the library lacks the function.
template <typename Function>
bool lookUp(void* library, const char* libraryName, const char* symbol, Function& function, std::string& failure)
{
    dlerror();
    void* address = dlsym(library, symbol);
    if (address == nullptr) {
        const char* reason = dlerror();
        failure = std::string(libraryName) + " has no function " + symbol + ": "
                  + (reason != nullptr ? reason : "null symbol");
        return false;
    }
    function = reinterpret_cast<Function>(address);
    return true;
}

// Loads the library, looks up its functions and sets it up, as the backend
// is opened. For Absent, why says what was looked for; for Failed, what is
// wrong with the library that loaded.
GpioOpened loadWiringPi(WiringPi& wiringPi, std::string& why)
{
    std::string firstError;
    const char* loaded = nullptr;
    for (const char* name : kLibraryNames) {
        wiringPi.library.reset(dlopen(name, RTLD_NOW | RTLD_LOCAL));
        if (wiringPi.library) {
            loaded = name;
            break;
        }
        // The first name is the one that matters to a user; the versioned
        // ones only say "not found" as well.
        if (firstError.empty()) {
            const char* reason = dlerror();
            firstError = reason != nullptr ? reason : "unknown error";
        }
    }
    if (loaded == nullptr) {
        why = std::string("cannot load the wiringPi library ") + kLibraryNames[0] + " (" + firstError + ")";
        return GpioOpened::Absent;
    }

    void* library = wiringPi.library.get();
    if (!lookUp(library, loaded, "wiringPiSetupPhys", wiringPi.setupPhys, why)
        || !lookUp(library, loaded, "pinMode", wiringPi.pinMode, why)
        || !lookUp(library, loaded, "digitalRead", wiringPi.digitalRead, why)
        || !lookUp(library, loaded, "digitalWrite", wiringPi.digitalWrite, why))
        return GpioOpened::Failed;
    // wiringPi ends the process itself when it cannot reach the pins,
    // unless WIRINGPI_CODES asks it to return an error instead.
    const int setup = wiringPi.setupPhys();
    if (setup < 0) {
        why = std::string("wiringPiSetupPhys of ") + loaded + " failed with " + std::to_string(setup);
        return GpioOpened::Failed;
    }
    return GpioOpened::Yes;
}

GpioOpened wiringPiOpen(const std::string&, void** context, std::string& absence)
{
    auto wiringPi = std::make_unique<WiringPi>();
    std::string why;
    const GpioOpened opened = loadWiringPi(*wiringPi, why);
    if (opened == GpioOpened::Absent)
        absence = why;
    else if (opened == GpioOpened::Failed)
        warn("%s", why.c_str());
    else
        *context = wiringPi.release();
    return opened;
}

bool wiringPiSetMode(void* context, int pin, int mode)
{
    libraryOf(context).pinMode(pin, mode);
    return true;
}

int wiringPiRead(void* context, int pin)
{
    return libraryOf(context).digitalRead(pin);
}

bool wiringPiWrite(void* context, int pin, int value)
{
    libraryOf(context).digitalWrite(pin, value);
    return true;
}

void wiringPiClose(void* context)
{
    delete static_cast<WiringPi*>(context);
}

}  // namespace

const GpioBackend kWiringPiBackend = {false,         wiringPiOpen, wiringPiSetMode, wiringPiRead,
                                      wiringPiWrite, wiringPiClose, nullptr,         nullptr,
                                      nullptr,       nullptr,       nullptr};

GpioOpened wiringPiProbe(std::string& why)
{
    WiringPi wiringPi;
    return loadWiringPi(wiringPi, why);
}
