// The machine identity functions with their sources as parameters. The public
// functions of generalfce.h call these with the system's fixed paths, the
// wired interface and the macOS command; tests call them with prepared ones.
#ifndef GENERALFCE_MACHINE_IDENTITY_INTERNAL_H
#define GENERALFCE_MACHINE_IDENTITY_INTERNAL_H

#include <functional>
#include <string>

namespace machine_identity {

extern const char* const productUuidPath;    // DMI product UUID
extern const char* const machineIdPath;      // D-Bus machine id
extern const char* const wiredInterface;     // first wired interface
extern const char* const macPlatformUuidCommand;
extern const char* const initCgroupPath;     // control groups of process 1

// tag followed by the last numberOfChar characters of text, or "" with the
// size message when text is not longer than numberOfChar.
std::string keepTail(const std::string& text, int numberOfChar, char tag);

// First line of the product UUID file at path, tag "L".
std::string productUuidFrom(const char* path, int numberOfChar);
// First line of the machine id file at path, tag "L".
std::string machineIdFrom(const char* path, int numberOfChar);
// The first six bytes of a hardware address as 12 upper-case hex digits.
std::string hardwareAddressText(const unsigned char* address);
// Hardware address of the named interface, tag "G"; "" when the kernel
// does not give one.
std::string hardwareAddressOf(const char* interfaceName, int numberOfChar);
// Output of command less its last character, tag "M".
std::string macPlatformUuidFrom(const char* command, int numberOfChar);

// A source of the mixed identifier: numberOfChar to a tagged text or "".
typedef std::function<std::string(int numberOfChar)> Source;
struct Sources {
    Source productUuid;
    Source hardwareAddress;
    Source machineId;
};
// The file and interface sources at the given places.
Sources sourcesAt(const std::string& productPath, const std::string& machineIdFile, const std::string& interfaceName);
// getLinuxUUID over the given sources, read once each in the order product
// UUID, hardware address, machine id.
std::string linuxUuidFrom(const Sources& sources, int numberOfChar);

// Whether any line of the file at path contains "docker".
bool cgroupNamesDocker(const char* path);

} // namespace machine_identity

#endif
