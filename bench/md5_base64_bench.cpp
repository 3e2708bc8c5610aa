// Our MD5 and Base64 against OpenSSL's (MD5 through EVP, Base64 through
// EVP_EncodeBlock and EVP_DecodeBlock) on the same data in the same run.
// Ours is called the way programs call it: Base64 returns a std::string
// each call, which costs an allocation OpenSSL's preallocated buffer does
// not. After the table a summary gives, for each operation and size, the
// bytes per second of both and the speed of ours over OpenSSL's: above 1
// we are faster. No limit is checked.
#include "generalfce.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "benchmark_flags.h"
#include "median_reporter.h"
#include "percentiles.h"

namespace {

const std::vector<long> sizes = {64, 4096, 1 << 20};

// Unless the command line says otherwise: nine short repetitions of each
// case, in random order, so that a passing burst of load on the machine
// spreads over both sides instead of hitting one; the summary takes the
// median. The whole run stays around ten seconds.
const char* const defaultFlags[] = {
    "--benchmark_repetitions=9",
    "--benchmark_min_time=0.03",
    "--benchmark_enable_random_interleaving=true",
};

// Deterministic bytes of every value.
std::string testBytes(std::size_t n)
{
    std::string bytes(n, '\0');
    unsigned int x = 12345;
    for (char& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 24);
    }
    return bytes;
}

const unsigned char* asBytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Lower-case hexadecimal, built the way md5() builds its result.
std::string hex(const unsigned char* bytes, unsigned int n)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(2 * static_cast<std::size_t>(n), '0');
    for (unsigned int i = 0; i < n; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

struct EvpMdContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct EvpMdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// One OpenSSL MD5 digester, fetched once so that the loop measures hashing.
struct OpensslMd5 {
    std::unique_ptr<EVP_MD_CTX, EvpMdContextFree> ctx{EVP_MD_CTX_new()};
    std::unique_ptr<EVP_MD, EvpMdFree> md{EVP_MD_fetch(nullptr, "MD5", nullptr)};

    bool ready() const { return ctx && md; }
    bool digest(const std::string& data, unsigned char* out, unsigned int* length)
    {
        return EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) == 1
            && EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1
            && EVP_DigestFinal_ex(ctx.get(), out, length) == 1;
    }
};

std::size_t encodedSize(std::size_t n)
{
    return (n + 2) / 3 * 4;
}

// The object interface against EVP's init, update and final.
void md5Ours(benchmark::State& state)
{
    const std::string data = testBytes(static_cast<std::size_t>(state.range(0)));
    MD5 md5;
    for (auto _ : state) {
        md5.init();
        md5.update(data.data(), static_cast<unsigned int>(data.size()));
        md5.finalize();
        benchmark::DoNotOptimize(md5);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// What OpenSSL's side of an MD5 case hands its caller: the digest's bytes
// (against the object interface) or the hexadecimal string md5() returns.
enum class DigestAs { Bytes, Hex };

template <DigestAs as>
void md5Openssl(benchmark::State& state)
{
    const std::string data = testBytes(static_cast<std::size_t>(state.range(0)));
    OpensslMd5 openssl;
    if (!openssl.ready()) {
        state.SkipWithError("OpenSSL has no MD5");
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        if (!openssl.digest(data, digest, &length)) {
            state.SkipWithError("EVP digest failed");
            break;
        }
        if constexpr (as == DigestAs::Hex) {
            std::string text = hex(digest, length);
            benchmark::DoNotOptimize(text.data());
        } else {
            benchmark::DoNotOptimize(digest);
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// md5(text), the call most programs make: it takes its text by value, so a
// caller's string is copied, and returns the hexadecimal digest. OpenSSL's
// side (md5Openssl<DigestAs::Hex>) gets the same hexadecimal string.
void md5TextOurs(benchmark::State& state)
{
    const std::string data = testBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string digest = md5(data);
        benchmark::DoNotOptimize(digest.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void encodeOurs(benchmark::State& state)
{
    const std::string data = testBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string encoded = base64_encode(asBytes(data), static_cast<unsigned int>(data.size()));
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void encodeOpenssl(benchmark::State& state)
{
    const std::string data = testBytes(static_cast<std::size_t>(state.range(0)));
    std::vector<unsigned char> encoded(encodedSize(data.size()) + 1);
    for (auto _ : state) {
        EVP_EncodeBlock(encoded.data(), asBytes(data), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Decoding is measured per decoded byte, so the sizes are those of the data.
void decodeOurs(benchmark::State& state)
{
    const std::string data = testBytes(static_cast<std::size_t>(state.range(0)));
    const std::string encoded = base64_encode(asBytes(data), static_cast<unsigned int>(data.size()));
    for (auto _ : state) {
        std::string decoded = base64_decode(encoded);
        benchmark::DoNotOptimize(decoded.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void decodeOpenssl(benchmark::State& state)
{
    const std::string data = testBytes(static_cast<std::size_t>(state.range(0)));
    const std::string encoded = base64_encode(asBytes(data), static_cast<unsigned int>(data.size()));
    std::vector<unsigned char> decoded(encoded.size() / 4 * 3 + 3);
    for (auto _ : state) {
        const int n = EVP_DecodeBlock(decoded.data(), asBytes(encoded), static_cast<int>(encoded.size()));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(decoded.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A comparison of speed means nothing if the results differ.
bool sameResults()
{
    OpensslMd5 openssl;
    if (!openssl.ready()) {
        std::fprintf(stderr, "OpenSSL has no MD5\n");
        return false;
    }
    bool same = true;
    for (long size : sizes) {
        const std::string data = testBytes(static_cast<std::size_t>(size));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!openssl.digest(data, digest, &length) || md5(data) != hex(digest, length)) {
            std::fprintf(stderr, "MD5 of %ld bytes differs from OpenSSL's\n", size);
            same = false;
        }

        const std::string encoded = base64_encode(asBytes(data), static_cast<unsigned int>(data.size()));
        std::vector<unsigned char> theirs(encodedSize(data.size()) + 1);
        const int encodedLength = EVP_EncodeBlock(theirs.data(), asBytes(data), static_cast<int>(data.size()));
        if (encoded != std::string(reinterpret_cast<char*>(theirs.data()), static_cast<std::size_t>(encodedLength))) {
            std::fprintf(stderr, "Base64 encoding of %ld bytes differs from OpenSSL's\n", size);
            same = false;
        }

        // EVP_DecodeBlock keeps the zero bytes that stand for the padding.
        std::vector<unsigned char> decoded(encoded.size() / 4 * 3 + 3);
        const int decodedLength = EVP_DecodeBlock(decoded.data(), asBytes(encoded), static_cast<int>(encoded.size()));
        if (decodedLength < static_cast<int>(data.size()) || base64_decode(encoded) != data
            || std::string(reinterpret_cast<char*>(decoded.data()), data.size()) != data) {
            std::fprintf(stderr, "Base64 decoding of %ld bytes differs from OpenSSL's\n", size);
            same = false;
        }
    }
    return same;
}

// Standard deviation over mean, in percent: how much the repetitions
// agree. A single run has none to show.
std::string variation(const std::vector<double>& values)
{
    if (values.size() < 2)
        return "-";
    double sum = 0;
    for (double v : values)
        sum += v;
    const double mean = sum / static_cast<double>(values.size());
    double squares = 0;
    for (double v : values)
        squares += (v - mean) * (v - mean);
    const double deviation = std::sqrt(squares / static_cast<double>(values.size() - 1));
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", 100 * deviation / mean);
    return text;
}

// The console table (with repetitions only their median and variation),
// then the speed summary computed from the CPU time of every repetition
// it has seen.
class SpeedReporter : public MedianReporter {
public:
    explicit SpeedReporter(OutputOptions options) : MedianReporter(options, Time::Cpu, Variation::Shown) {}

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        out << "\nSpeed of ours over OpenSSL's = OpenSSL's median CPU time per call / ours, over "
               "the repetitions\n"
               "(above 1: ours is faster). Bytes per second: bytes of the data (for decode the "
               "decoded bytes) / median CPU\n"
               "time per call, MiB = 2^20 bytes. Variation: standard deviation / mean of the "
               "repetitions, ours and OpenSSL's.\n";
        char line[160];
        std::snprintf(line, sizeof line, "%-8s %9s  %14s  %14s  %6s  %s\n", "", "size", "ours", "OpenSSL",
            "speed", "variation");
        out << line;
        for (const auto& [key, byImplementation] : _cpuTimes) {
            const auto ours = byImplementation.find("ours");
            const auto theirs = byImplementation.find("openssl");
            if (ours == byImplementation.end() || theirs == byImplementation.end())
                continue;
            const double ourTime = median(ours->second);
            const double theirTime = median(theirs->second);
            const double bytes = static_cast<double>(key.second);
            std::snprintf(line, sizeof line, "%-8s %7ld B  %8.1f MiB/s  %8.1f MiB/s  %6.2f  %5s %5s\n",
                key.first.c_str(), key.second, bytes / ourTime / (1 << 20), bytes / theirTime / (1 << 20),
                theirTime / ourTime, variation(ours->second).c_str(), variation(theirs->second).c_str());
            out << line;
        }
        out.flush();
    }

private:
    typedef std::pair<std::string, long> Key; // operation, size in bytes

    // Names are operation/implementation, the argument the size.
    void record(const Run& run, double seconds) override
    {
        const std::string& name = run.run_name.function_name;
        const std::string::size_type slash = name.find('/');
        if (slash == std::string::npos)
            return;
        const Key key{name.substr(0, slash), std::stol(run.run_name.args)};
        _cpuTimes[key][name.substr(slash + 1)].push_back(seconds);
    }

    // CPU seconds per call of every repetition.
    std::map<Key, std::map<std::string, std::vector<double>>> _cpuTimes;
};

void registerPair(const char* operation, void (*ours)(benchmark::State&), void (*openssl)(benchmark::State&))
{
    for (long size : sizes) {
        benchmark::RegisterBenchmark((std::string(operation) + "/ours").c_str(), ours)->Arg(size);
        benchmark::RegisterBenchmark((std::string(operation) + "/openssl").c_str(), openssl)->Arg(size);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (!initializeWithDefaults(argc, argv, defaultFlags))
        return 1;
    if (!sameResults())
        return 1;

    registerPair("md5", md5Ours, md5Openssl<DigestAs::Bytes>);
    registerPair("md5text", md5TextOurs, md5Openssl<DigestAs::Hex>);
    registerPair("encode", encodeOurs, encodeOpenssl);
    registerPair("decode", decodeOurs, decodeOpenssl);

    SpeedReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                                 : benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
