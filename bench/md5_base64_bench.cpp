// Our MD5 and Base64 against OpenSSL's (MD5 through EVP, Base64 through
// EVP_EncodeBlock and EVP_DecodeBlock) on the same data in the same run.
// After the usual table a summary gives, for each operation and size, our
// time divided by OpenSSL's: above 1 we are slower. No limit is checked.
#include "generalfce.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::vector<long> sizes = {64, 4096, 1 << 20};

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

std::string hex(const unsigned char* bytes, unsigned int n)
{
    std::string text;
    char two[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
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
        benchmark::DoNotOptimize(digest);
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

// The console table, then our time over OpenSSL's for each pair of runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            // With the aggregates only reported, their median stands for
            // the repetitions.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median)
                continue;
            // Names are operation/implementation, the argument the size.
            const std::string& name = run.run_name.function_name;
            const std::string::size_type slash = name.find('/');
            if (slash == std::string::npos)
                continue;
            const Key key{name.substr(0, slash), std::stol(run.run_name.args)};
            Times& times = _times[key][name.substr(slash + 1)];
            (median ? times.median : times.repetitions).push_back(run.GetAdjustedCPUTime());
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        out << "\nour CPU time / OpenSSL's (median of repetitions; above 1 means slower)\n";
        char line[128];
        for (const auto& [key, byImplementation] : _times) {
            const auto ours = byImplementation.find("ours");
            const auto theirs = byImplementation.find("openssl");
            if (ours == byImplementation.end() || theirs == byImplementation.end())
                continue;
            std::snprintf(line, sizeof line, "%-8s %8ld B  %6.2f\n", key.first.c_str(), key.second,
                ours->second.typical() / theirs->second.typical());
            out << line;
        }
        out.flush();
    }

private:
    typedef std::pair<std::string, long> Key; // operation, size in bytes

    struct Times {
        std::vector<double> repetitions;
        std::vector<double> median; // the reported median, when there is one

        double typical() const
        {
            if (!median.empty())
                return median.back();
            std::vector<double> sorted = repetitions;
            std::sort(sorted.begin(), sorted.end());
            const std::size_t n = sorted.size();
            return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        }
    };

    std::map<Key, std::map<std::string, Times>> _times;
};

void registerPair(const char* operation, void (*ours)(benchmark::State&), void (*openssl)(benchmark::State&))
{
    for (long size : sizes) {
        // Each size of ours right before the same size of OpenSSL's, so that
        // both see the machine in the same state.
        benchmark::RegisterBenchmark((std::string(operation) + "/ours").c_str(), ours)->Arg(size);
        benchmark::RegisterBenchmark((std::string(operation) + "/openssl").c_str(), openssl)->Arg(size);
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!sameResults())
        return 1;

    registerPair("md5", md5Ours, md5Openssl);
    registerPair("encode", encodeOurs, encodeOpenssl);
    registerPair("decode", decodeOurs, decodeOpenssl);

    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                                 : benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
