// The AND-popcount kernel (popcnt.h), the numerator of every Tanimoto coefficient that
// clustering and search compute.
//
//   BM_RandomPairs/W     many independent random pairs of W-word fingerprints
//                        (W = 16: 1024 bits, W = 32: 2048 bits)
//   BM_QueryVsStore/W    one query against compact fingerprints laid out back to back
//                        as in a loaded popcount bin (2 id words, W words, 1 popcount
//                        word), the access pattern of a search scan
//   BM_BlockKernel/K/W   the same through the block kernels the scans call, K = 0 plain,
//                        K = 1 AVX-512 VPOPCNTDQ (skipped on processors without it)
//
// Counters: items_per_second (pairs per CPU second) and ns_per_pair (CPU nanoseconds per
// pair; on a busy machine the Time column, wall clock, can be larger than CPU).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

#include "common/popcnt.h"
#include "search/searchKernels.h"

namespace {

constexpr size_t kPairs = 8192;  // 2 x 8192 x 16 words = 2 MiB at 1024 bits: past L2, as a real bin is
constexpr size_t kIdWords = 2;

std::vector<uint64_t> randomWords(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> words(n);
    // Sparse bits, like hashed circular fingerprints (a few percent set); the instruction count does not depend on it.
    for (auto& w : words) w = rng() & rng() & rng() & rng();
    return words;
}

// CPU time of the calling thread, the clock of the CPU column, in nanoseconds.
double threadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// items_per_second, and ns_per_pair as a plain number of nanoseconds of CPU time.
void setPairCounters(benchmark::State& state, size_t pairsPerIteration, double cpuNs) {
    const double pairs = static_cast<double>(pairsPerIteration) * static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(pairs));
    state.counters["ns_per_pair"] = benchmark::Counter(cpuNs / pairs);
}

void BM_RandomPairs(benchmark::State& state) {
    const size_t words = static_cast<size_t>(state.range(0));
    const std::vector<uint64_t> a = randomWords(kPairs * words, 1);
    const std::vector<uint64_t> b = randomWords(kPairs * words, 2);
    const double start = threadCpuNs();
    for (auto _ : state) {
        uint64_t total = 0;
        for (size_t p = 0; p < kPairs; ++p) total += bitwise_and_popcount(&a[p * words], &b[p * words], words);
        benchmark::DoNotOptimize(total);
    }
    setPairCounters(state, kPairs, threadCpuNs() - start);
}
BENCHMARK(BM_RandomPairs)->Arg(16)->Arg(32);

void BM_QueryVsStore(benchmark::State& state) {
    const size_t words = static_cast<size_t>(state.range(0));
    const size_t cfpSize = kIdWords + words + 1;
    const std::vector<uint64_t> store = randomWords(kPairs * cfpSize, 3);
    const std::vector<uint64_t> query = randomWords(cfpSize, 4);
    const double start = threadCpuNs();
    for (auto _ : state) {
        uint64_t total = 0;
        for (size_t p = 0; p < kPairs; ++p)
            total += bitwise_and_popcount(query.data() + kIdWords, &store[p * cfpSize + kIdWords], words);
        benchmark::DoNotOptimize(total);
    }
    setPairCounters(state, kPairs, threadCpuNs() - start);
}
BENCHMARK(BM_QueryVsStore)->Arg(16)->Arg(32);

void BM_BlockKernel(benchmark::State& state) {
    const bool avx512 = state.range(0) == 1;
    if (avx512 && !kernels::cpuSupportsAvx512Popcount()) {
        state.SkipWithError("processor without AVX-512 VPOPCNTDQ");
        return;
    }
    const kernels::CommonPopcountsFn kernel = avx512 ? kernels::commonPopcountsAvx512 : kernels::commonPopcountsScalar;
    const size_t words = static_cast<size_t>(state.range(1));
    const size_t cfpSize = kIdWords + words + 1;
    const std::vector<uint64_t> store = randomWords(kPairs * cfpSize, 3);
    const std::vector<uint64_t> query = randomWords(cfpSize, 4);
    std::vector<uint64_t> common(kPairs);
    const double start = threadCpuNs();
    for (auto _ : state) {
        kernel(query.data() + kIdWords, store.data() + kIdWords, kPairs, cfpSize, words, common.data());
        benchmark::DoNotOptimize(common.data());
    }
    setPairCounters(state, kPairs, threadCpuNs() - start);
}
BENCHMARK(BM_BlockKernel)->Args({0, 16})->Args({1, 16})->Args({0, 32})->Args({1, 32});

}  // namespace

BENCHMARK_MAIN();
