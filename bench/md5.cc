// MD5 over a 256 MiB buffer of random bytes: our own digest beside
// OpenSSL's in the same run (the whole operation, Init to Final).
// vs_openssl: our bytes per second over OpenSSL's.
#include "hashsig/Md5.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "bench_main.h"

#include <random>
#include <vector>

namespace {

// Hashes the same 256 MiB with two MD5 implementations, one whole digest per iteration. The buffer
// is built once, on first use, and then shared by both benchmarks. Its generator has a fixed seed,
// so every run hashes identical bytes.
const std::vector<unsigned char>& buffer() {
    static const std::vector<unsigned char> v = [] {
        std::vector<unsigned char> b(size_t(256) << 20);
        std::mt19937_64 gen(42);
        for (size_t i = 0; i + 8 <= b.size(); i += 8) {
            const uint64_t r = gen();
            // Splits each 64-bit value lowest byte first, so the contents do not depend on the
            // machine's byte order.
            for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
        }
        return b;
    }();
    return v;
}

void BM_Md5Own(benchmark::State& state) {
    // Fetched before the loop, so filling the buffer on first use is not timed.
    const auto& b = buffer();
    for (auto _ : state) {
        hashsig::MD5Context c;
        hashsig::MD5Init(&c);
        hashsig::MD5Update(&c, b.data(), b.size());
        uint8_t d[16];
        hashsig::MD5Final(d, &c);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}

void BM_Md5OpenSSL(benchmark::State& state) {
    const auto& b = buffer();
    for (auto _ : state) {
        unsigned char d[16];
        unsigned int n = 0;
        // Does init, update and final in one call, matching the three calls in BM_Md5Own.
        EVP_Digest(b.data(), b.size(), d, &n, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}

}  // namespace

BENCHMARK(BM_Md5OpenSSL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Md5Own)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    return zx::bench::runBenchmarks(argc, argv, {{"BM_Md5Own", "BM_Md5OpenSSL", "bytes_per_second", "vs_openssl"}});
}
