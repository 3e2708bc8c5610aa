// GPIO through the board's wiringPi library, loaded at run time so that the
// bridge builds and packages without it and only needs it on the board.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "gpio.h"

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

void* library = nullptr;

void closeLibrary()
{
    if (library != nullptr)
        dlclose(library);
    library = nullptr;
}

_gpio_backend backend = {nullptr, nullptr, nullptr, nullptr, closeLibrary};

// Returns false after reporting when the library lacks the function.
template <typename Function>
bool lookUp(const char* libraryName, const char* symbol, Function& function)
{
    dlerror();
    void* address = dlsym(library, symbol);
    if (address == nullptr) {
        const char* reason = dlerror();
        std::fprintf(stderr, "pinbridge: %s has no function %s: %s\n", libraryName, symbol,
                     reason != nullptr ? reason : "null symbol");
        return false;
    }
    function = reinterpret_cast<Function>(address);
    return true;
}

}  // namespace

const _gpio_backend* gpioOpenWiringPi()
{
    closeLibrary();
    std::string firstError;
    const char* loaded = nullptr;
    for (const char* name : kLibraryNames) {
        library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (library != nullptr) {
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
    if (library == nullptr) {
        std::fprintf(stderr,
                     "pinbridge: cannot load the wiringPi library %s (%s); "
                     "on a machine without a board use --gpio sim:FILE\n",
                     kLibraryNames[0], firstError.c_str());
        return nullptr;
    }

    if (!lookUp(loaded, "wiringPiSetupPhys", backend.wiringPiSetupPhys)
        || !lookUp(loaded, "pinMode", backend.pinMode)
        || !lookUp(loaded, "digitalRead", backend.digitalRead)
        || !lookUp(loaded, "digitalWrite", backend.digitalWrite)) {
        closeLibrary();
        return nullptr;
    }
    return &backend;
}
