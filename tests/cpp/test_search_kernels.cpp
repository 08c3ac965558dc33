// Block kernels of the search against a bit-by-bit count, for every fingerprint size up to 40 words
// and records longer than the fingerprint (id and popcount words around it).

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "searchKernels.h"

namespace {

uint64_t naiveCommon(const uint64_t* a, const uint64_t* b, size_t words) {
    uint64_t count = 0;
    for (size_t k = 0; k < words; ++k)
        for (int bit = 0; bit < 64; ++bit) count += ((a[k] >> bit) & (b[k] >> bit) & 1u);
    return count;
}

struct KernelCase {
    const char* name;
    kernels::CommonPopcountsFn kernel;
    bool needsAvx512;
};

void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

class SearchKernelTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(SearchKernelTest, MatchesBitByBitCountForEverySizeAndStride) {
    const KernelCase& kernelCase = GetParam();
    if (kernelCase.needsAvx512 && !kernels::cpuSupportsAvx512Popcount())
        GTEST_SKIP() << "processor without AVX-512 VPOPCNTDQ";
    std::mt19937_64 rng(42);
    for (size_t fpSize = 0; fpSize <= 40; ++fpSize) {
        for (size_t extra : {size_t{0}, size_t{3}}) {  // extra words per record: id words and popcount word
            const size_t stride = fpSize + extra;
            const size_t count = 37;
            std::vector<uint64_t> query(fpSize + 1), records(count * stride + 1);
            // Sparse and dense words alike: AND of random words with a random density.
            for (auto& w : query) w = rng() & rng();
            for (auto& w : records) w = rng() | (rng() & rng());
            std::vector<uint64_t> common(count, ~0ull);
            kernelCase.kernel(query.data(), records.data(), count, stride, fpSize, common.data());
            for (size_t i = 0; i < count; ++i)
                ASSERT_EQ(common[i], naiveCommon(query.data(), records.data() + i * stride, fpSize))
                    << "fpSize " << fpSize << " stride " << stride << " record " << i;
        }
    }
}

TEST_P(SearchKernelTest, ZeroRecordsWritesNothing) {
    const KernelCase& kernelCase = GetParam();
    if (kernelCase.needsAvx512 && !kernels::cpuSupportsAvx512Popcount())
        GTEST_SKIP() << "processor without AVX-512 VPOPCNTDQ";
    uint64_t query[16] = {~0ull};
    uint64_t sentinel = 12345;
    kernelCase.kernel(query, query, 0, 16, 16, &sentinel);
    EXPECT_EQ(sentinel, 12345u);
}

INSTANTIATE_TEST_SUITE_P(Kernels, SearchKernelTest,
                         ::testing::Values(KernelCase{"scalar", kernels::commonPopcountsScalar, false},
                                           KernelCase{"avx512", kernels::commonPopcountsAvx512, true},
                                           KernelCase{"best", kernels::bestCommonPopcounts(), false}),
                         [](const ::testing::TestParamInfo<KernelCase>& info) { return info.param.name; });

}  // namespace
