// Machine identity: a short identifier mixed from the DMI product UUID, the
// hardware address of the wired interface and the D-Bus machine id, plus the
// macOS platform UUID, shell command output and container detection.
#include "generalfce.h"
#include "machine_identity_internal.h"
#include "file_handles.h"
#include "line_reader.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

namespace machine_identity {

const char* const productUuidPath = "/sys/class/dmi/id/product_uuid";
const char* const machineIdPath = "/var/lib/dbus/machine-id";
const char* const wiredInterface = "eth0";
// awk splits the IOPlatformUUID line at its double quotes; the fourth field
// is the bare UUID.
const char* const macPlatformUuidCommand =
    R"cmd(ioreg -rd1 -c IOPlatformExpertDevice | awk '/IOPlatformUUID/ { split($0, line, "\""); printf("%s\n", line[4]); }')cmd";
const char* const initCgroupPath = "/proc/1/cgroup";

namespace {

// Stands in for a missing source while the sources are mixed.
const char* const placeholder = "0000000000";

bool notLongerThan(const std::string& text, int numberOfChar)
{
    // Compared as unsigned, so a negative count exceeds every length.
    return static_cast<std::string::size_type>(numberOfChar) >= text.size();
}

// The first line of the file, or false when it cannot be opened.
bool readFirstLine(const char* path, std::string& line)
{
    FilePtr file(std::fopen(path, "re"));
    if (!file)
        return false;
    line.clear();
    ReadBoundedLines(file.get(), path, nullptr, [&](const TextLine& read) {
        line.assign(read.text);
        return false;
    });
    return true;
}

} // namespace

std::string keepTail(const std::string& text, int numberOfChar, char tag)
{
    if (notLongerThan(text, numberOfChar)) {
        std::cout << "ERROR: Size of uuid < numberOfChar\n";
        return "";
    }
    std::string tagged(1, tag);
    tagged.append(text, text.size() - static_cast<std::string::size_type>(numberOfChar));
    return tagged;
}

std::string productUuidFrom(const char* path, int numberOfChar)
{
    std::string line;
    if (!readFirstLine(path, line)) {
        std::cout << "Unable to open file " << path << " - must be root.\n";
        return "";
    }
    return keepTail(line, numberOfChar, 'L');
}

std::string machineIdFrom(const char* path, int numberOfChar)
{
    std::string line;
    if (!readFirstLine(path, line)) {
        std::cout << "ERROR: Unable to open file " << path << "\n";
        return "";
    }
    return keepTail(line, numberOfChar, 'L');
}

std::string hardwareAddressText(const unsigned char* address)
{
    char text[13];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X",
        address[0], address[1], address[2], address[3], address[4], address[5]);
    return text;
}

std::string hardwareAddressOf(const char* interfaceName, int numberOfChar)
{
    // A longer name would be cut short and could name another interface.
    if (std::strlen(interfaceName) >= IFNAMSIZ)
        return "";
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, interfaceName, IFNAMSIZ - 1);

    int result = -1;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        result = ioctl(fd, SIOCGIFHWADDR, &request);
        close(fd);
    }
    if (result < 0)
        return "";
    return keepTail(hardwareAddressText(reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data)),
        numberOfChar, 'G');
}

std::string macPlatformUuidFrom(const char* command, int numberOfChar)
{
    const std::string output = execSysCmd(command);
    if (output == "ERROR") {
        std::cout << "ERROR: Can't get Mac UUID" << std::endl;
        return "";
    }
    if (notLongerThan(output, numberOfChar)) {
        std::cout << "ERROR: Size of uuid < numberOfChar\n";
        return "";
    }
    // The last character is the newline that the awk program prints.
    const std::string::size_type n = static_cast<std::string::size_type>(numberOfChar);
    std::string tagged("M");
    tagged.append(output, output.size() - 1 - n, n);
    return tagged;
}

Sources sourcesAt(const std::string& productPath, const std::string& machineIdFile, const std::string& interfaceName)
{
    Sources sources;
    sources.productUuid = [productPath](int n) { return productUuidFrom(productPath.c_str(), n); };
    sources.hardwareAddress = [interfaceName](int n) { return hardwareAddressOf(interfaceName.c_str(), n); };
    sources.machineId = [machineIdFile](int n) { return machineIdFrom(machineIdFile.c_str(), n); };
    return sources;
}

std::string linuxUuidFrom(const Sources& sources, int numberOfChar)
{
    // Every source is read before anything is decided, so each one reports
    // its own trouble.
    std::string product = sources.productUuid(numberOfChar);
    const bool productMissing = product.empty();
    if (productMissing) {
        product = placeholder;
        std::cout << "Product UUID empty.\n" << std::endl;
    }
    std::string mac = sources.hardwareAddress(numberOfChar);
    const bool macMissing = mac.empty();
    if (macMissing) {
        mac = placeholder;
        std::cout << "MAC machine-id are empty.\n";
    }
    std::string machineId = sources.machineId(numberOfChar);
    if (machineId.empty()) {
        machineId = placeholder;
        std::cout << "Machine-id are empty.\n";
        if (productMissing && macMissing) {
            std::cout << "Can't read any UUID.\n" << std::endl;
            return "";
        }
    }

    // Index 0 holds the tag; the identity characters follow it. The checked
    // access throws std::out_of_range when a placeholder is too short.
    std::string mixed;
    const std::string::size_type rounds = numberOfChar > 0 ? static_cast<std::string::size_type>(numberOfChar) : 0;
    for (std::string::size_type i = 1; i <= rounds; ++i) {
        unsigned int value = static_cast<unsigned char>(mac.at(i));
        value ^= static_cast<unsigned char>(machineId.at(i));
        value ^= static_cast<unsigned char>(product.at(i));
        char hex[3];
        std::snprintf(hex, sizeof hex, "%x", value);
        mixed += hex;
    }
    if (mixed.size() > rounds)
        mixed.erase(0, mixed.size() - rounds);
    mixed.insert(0, 1, 'L');
    return mixed;
}

bool cgroupNamesDocker(const char* path)
{
    FilePtr file(std::fopen(path, "re"));
    if (!file)
        return false;
    bool docker = false;
    ReadBoundedLines(file.get(), path, nullptr, [&](const TextLine& read) {
        if (read.text.find("docker") != std::string_view::npos)
            docker = true;
    });
    return docker;
}

} // namespace machine_identity

std::string getDesktopSystemUUID(int numberOfChar)
{
    return machine_identity::productUuidFrom(machine_identity::productUuidPath, numberOfChar);
}

std::string getDesktopMachineUUID(int numberOfChar)
{
    return machine_identity::machineIdFrom(machine_identity::machineIdPath, numberOfChar);
}

std::string getMacAsUUID(int numberOfChar)
{
    return machine_identity::hardwareAddressOf(machine_identity::wiredInterface, numberOfChar);
}

std::string getMacSystemUUID(int numberOfChar)
{
    return machine_identity::macPlatformUuidFrom(machine_identity::macPlatformUuidCommand, numberOfChar);
}

std::string getLinuxUUID(int numberOfChar)
{
    const machine_identity::Sources sources = machine_identity::sourcesAt(
        machine_identity::productUuidPath, machine_identity::machineIdPath, machine_identity::wiredInterface);
    return machine_identity::linuxUuidFrom(sources, numberOfChar);
}

std::string getPanelSystemUUID(int numberOfChar)
{
    // With no source at all the identifier is the tag alone.
    std::string id = getLinuxUUID(numberOfChar);
    if (id.empty())
        return "P";
    id[0] = 'P';
    return id;
}

std::string getUUID()
{
    return getPanelSystemUUID(8);
}

std::string execSysCmd(const char* cmd)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd, "re"), pclose);
    if (!pipe)
        return "ERROR";
    std::string output;
    char piece[128];
    while (std::fgets(piece, sizeof piece, pipe.get()) != nullptr)
        output += piece;
    return output;
}

bool isDocker()
{
    return machine_identity::cgroupNamesDocker(machine_identity::initCgroupPath);
}
