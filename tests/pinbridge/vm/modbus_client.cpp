// A Modbus TCP client small enough for the GPIO guest, where the tests
// drive the bridge from busybox sh: one connection to 127.0.0.1, the
// requests of the command line in order, each read printed as one line of
// 0s and 1s, or of decimal register values separated by blanks.
//
//   pinbridge_vm_client PORT REQUEST...
//     write-coil ADDRESS 0|1
//     read-coils ADDRESS COUNT
//     read-inputs ADDRESS COUNT     (discrete inputs)
//     read-registers ADDRESS COUNT  (input registers)
//     rate-inputs COUNT SECONDS     (discrete inputs 0 to COUNT-1 read again
//                                    and again; prints the requests a second)
//
// Exit status: 0 when every request was answered, 1 at the first that was
// not (the reason on standard error), 64 for bad usage.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <modbus.h>

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 64;

int usage()
{
    std::fprintf(stderr,
                 "usage: pinbridge_vm_client PORT REQUEST...\n"
                 "  write-coil ADDRESS 0|1\n"
                 "  read-coils ADDRESS COUNT\n"
                 "  read-inputs ADDRESS COUNT\n"
                 "  read-registers ADDRESS COUNT\n"
                 "  rate-inputs COUNT SECONDS\n");
    return kExitUsage;
}

// The whole text a decimal number from low to high.
bool parse(const char* text, long low, long high, int& value)
{
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || number < low || number > high)
        return false;
    value = static_cast<int>(number);
    return true;
}

void printRegisters(const std::vector<uint16_t>& registers)
{
    const char* separator = "";
    for (const uint16_t value : registers) {
        std::printf("%s%u", separator, static_cast<unsigned>(value));
        separator = " ";
    }
    std::printf("\n");
}

void printBits(const std::vector<uint8_t>& bits)
{
    std::string line;
    for (const uint8_t bit : bits)
        line += bit != 0 ? '1' : '0';
    std::printf("%s\n", line.c_str());
}

// One request after another for seconds; the rate, as requests a second.
int rateInputs(modbus_t* client, int count, int seconds)
{
    std::vector<uint8_t> bits(static_cast<size_t>(count));
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    long requests = 0;
    auto now = start;
    while (now < end) {
        if (modbus_read_input_bits(client, 0, count, bits.data()) != count)
            return -1;
        ++requests;
        now = std::chrono::steady_clock::now();
    }
    std::printf("%.0f\n", static_cast<double>(requests) / std::chrono::duration<double>(now - start).count());
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    int port = 0;
    if (argc < 3 || !parse(argv[1], 1, 65535, port))
        return usage();

    // Every request is checked before the first goes out, so that a typo
    // cannot leave half of a sequence done.
    for (int i = 2; i < argc; i += 3) {
        const std::string request = argv[i];
        int address = 0;
        int value = 0;
        if (i + 2 >= argc || !parse(argv[i + 1], 0, 65535, address))
            return usage();
        if (request == "write-coil") {
            if (!parse(argv[i + 2], 0, 1, value))
                return usage();
        } else if (request == "rate-inputs") {
            if (address < 1 || address > MODBUS_MAX_READ_BITS || !parse(argv[i + 2], 1, 600, value))
                return usage();
        } else if (request == "read-registers") {
            if (!parse(argv[i + 2], 1, MODBUS_MAX_READ_REGISTERS, value))
                return usage();
        } else if (request == "read-coils" || request == "read-inputs") {
            if (!parse(argv[i + 2], 1, MODBUS_MAX_READ_BITS, value))
                return usage();
        } else {
            return usage();
        }
    }

    modbus_t* client = modbus_new_tcp("127.0.0.1", port);
    if (client == nullptr) {
        std::fprintf(stderr, "pinbridge_vm_client: %s\n", modbus_strerror(errno));
        return kExitFailed;
    }
    // The guest runs under an emulator, on a machine that may be loaded.
    modbus_set_response_timeout(client, 30, 0);
    modbus_set_byte_timeout(client, 10, 0);
    if (modbus_connect(client) == -1) {
        std::fprintf(stderr, "pinbridge_vm_client: cannot connect to port %d: %s\n", port, modbus_strerror(errno));
        modbus_free(client);
        return kExitFailed;
    }

    int status = 0;
    for (int i = 2; i < argc && status == 0; i += 3) {
        const std::string request = argv[i];
        const int address = std::atoi(argv[i + 1]);
        const int value = std::atoi(argv[i + 2]);
        int answered = -1;
        std::vector<uint8_t> bits(static_cast<size_t>(value));
        if (request == "write-coil") {
            answered = modbus_write_bit(client, address, value) == 1 ? 0 : -1;
        } else if (request == "rate-inputs") {
            answered = rateInputs(client, address, value);
        } else if (request == "read-registers") {
            std::vector<uint16_t> registers(static_cast<size_t>(value));
            if (modbus_read_input_registers(client, address, value, registers.data()) == value) {
                printRegisters(registers);
                answered = 0;
            }
        } else {
            const int count = request == "read-coils" ? modbus_read_bits(client, address, value, bits.data())
                                                      : modbus_read_input_bits(client, address, value, bits.data());
            if (count == value) {
                printBits(bits);
                answered = 0;
            }
        }
        if (answered != 0) {
            std::fprintf(stderr, "pinbridge_vm_client: %s %s %s: %s\n", argv[i], argv[i + 1], argv[i + 2],
                         modbus_strerror(errno));
            status = kExitFailed;
        }
    }
    std::fflush(stdout);
    modbus_close(client);
    modbus_free(client);
    return status;
}
