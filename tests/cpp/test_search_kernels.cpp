// Block kernels of the search against a bit-by-bit count, for every fingerprint size up to 40 words
// and records longer than the fingerprint (id and popcount words around it).

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "search/searchKernels.h"

namespace {

// Counts the bits set in both `a` and `b` by testing each of the 64 positions of every word, so it
// shares no code with the kernels it checks; with `words` 0 it returns 0, and called with `a == b`
// it gives the popcount of those words.
uint64_t naiveCommon(const uint64_t* a, const uint64_t* b, size_t words) {
    uint64_t count = 0;
    for (size_t k = 0; k < words; ++k)
        for (int bit = 0; bit < 64; ++bit) count += ((a[k] >> bit) & (b[k] >> bit) & 1u);
    return count;
}

// One kernel under test, with the name used for its test and whether it needs AVX-512 VPOPCNTDQ,
// in which case its tests are skipped on processors without it.
struct KernelCase {
    const char* name;
    kernels::CommonPopcountsFn kernel;
    bool needsAvx512;
};

// gtest prints a parameter through this overload, so failure messages show the kernel's name
// instead of the struct's bytes.
void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

class SearchKernelTest : public ::testing::TestWithParam<KernelCase> {};

// Runs the kernel on 37 records for every fingerprint size from 0 to 40 words, once with records
// packed end to end and once with three extra words after each fingerprint. Every record's result
// is compared with the bit-by-bit count.
TEST_P(SearchKernelTest, MatchesBitByBitCountForEverySizeAndStride) {
    const KernelCase& kernelCase = GetParam();
    if (kernelCase.needsAvx512 && !kernels::cpuSupportsAvx512Popcount())
        GTEST_SKIP() << "processor without AVX-512 VPOPCNTDQ";
    // A fixed seed makes every run draw the same words, so a failing size and record can be
    // reproduced.
    std::mt19937_64 rng(42);
    // Size 0 is included: every record then has no common bits, and the kernel must write 0 for
    // each of them.
    for (size_t fpSize = 0; fpSize <= 40; ++fpSize) {
        for (size_t extra : {size_t{0}, size_t{3}}) {  // extra words per record: id words and popcount word
            // With extra 3 and fpSize 5 the stride is 8: record i starts at word i * 8, and only
            // its words 0 to 4 may be counted, while words 5 to 7 must be ignored.
            const size_t stride = fpSize + extra;
            const size_t count = 37;
            std::vector<uint64_t> query(fpSize + 1), records(count * stride + 1);
            // Sparse and dense words alike: AND of random words with a random density.
            for (auto& w : query) w = rng() & rng();
            // The query words have about a quarter of their bits set (1/2 * 1/2), and the record
            // words about five eighths (1/2 + 1/2 * 1/4).
            for (auto& w : records) w = rng() | (rng() & rng());
            // Filled with all ones, so a record the kernel never writes shows up as a mismatch
            // instead of passing as a zero count.
            std::vector<uint64_t> common(count, ~0ull);
            // Arguments are query, records, record count, stride in words, fingerprint words and
            // the output array of one count per record.
            kernelCase.kernel(query.data(), records.data(), count, stride, fpSize, common.data());
            // Record i is read at offset i * stride, the same offset the kernel is expected to
            // use.
            for (size_t i = 0; i < count; ++i)
                ASSERT_EQ(common[i], naiveCommon(query.data(), records.data() + i * stride, fpSize))
                    << "fpSize " << fpSize << " stride " << stride << " record " << i;
        }
    }
}

// With a count of zero the kernel must not write: the output pointer is a single sentinel, so any
// write would change its value.
TEST_P(SearchKernelTest, ZeroRecordsWritesNothing) {
    const KernelCase& kernelCase = GetParam();
    if (kernelCase.needsAvx512 && !kernels::cpuSupportsAvx512Popcount())
        GTEST_SKIP() << "processor without AVX-512 VPOPCNTDQ";
    // Only the first word is all ones and the other fifteen are zero; the same array serves as
    // query and as records.
    uint64_t query[16] = {~0ull};
    uint64_t sentinel = 12345;
    // Record count 0 with stride 16 and 16 fingerprint words.
    kernelCase.kernel(query, query, 0, 16, 16, &sentinel);
    EXPECT_EQ(sentinel, 12345u);
}

// The "best" case takes whatever kernel `bestCommonPopcounts()` returns when the suite is
// instantiated. Because it is marked as not needing AVX-512, it runs on every machine.
INSTANTIATE_TEST_SUITE_P(Kernels, SearchKernelTest,
                         ::testing::Values(KernelCase{"scalar", kernels::commonPopcountsScalar, false},
                                           KernelCase{"avx512", kernels::commonPopcountsAvx512, true},
                                           KernelCase{"best", kernels::bestCommonPopcounts(), false}),
                         [](const ::testing::TestParamInfo<KernelCase>& info) { return info.param.name; });

// The same case layout for the kernels that filter records by a minimum common count.
struct ReachingCase {
    const char* name;
    kernels::ReachingFn kernel;
    bool needsAvx512;
};

void PrintTo(const ReachingCase& c, std::ostream* os) { *os << c.name; }

class ReachingKernelTest : public ::testing::TestWithParam<ReachingCase> {};

// Every size (the vector kernels have their own paths for 8, 16 and 32 words), counts that are
// and are not multiples of eight, minimums that pass none, some and all: the positions written
// are exactly the ascending positions whose count reaches the minimum, also when they are
// filtered from candidates in place.
TEST_P(ReachingKernelTest, WritesExactlyThePositionsThatReachTheMinimum) {
    // The case's kernel, skipped just as above when it needs AVX-512 and the processor lacks it.
    const ReachingCase& kernelCase = GetParam();
    if (kernelCase.needsAvx512 && !kernels::cpuSupportsAvx512Popcount())
        GTEST_SKIP() << "processor without AVX-512 VPOPCNTDQ";
    std::mt19937_64 rng(7);
    // These sizes fall below, on and just past the 8, 16 and 32 word paths of the vector kernels.
    for (size_t fpSize : {size_t{1}, size_t{7}, size_t{8}, size_t{12}, size_t{16}, size_t{32}, size_t{33}}) {
        for (size_t count : {size_t{0}, size_t{5}, size_t{8}, size_t{67}}) {
            // Two words after each fingerprint, which the kernel must skip.
            const size_t stride = fpSize + 2;
            std::vector<uint64_t> query(fpSize), records(count * stride + 1);
            for (auto& w : query) w = rng() | rng();
            // Record words have about three eighths of their bits set (1/2 * 3/4), and query words
            // about three quarters.
            for (auto& w : records) w = rng() & (rng() | rng());
            std::vector<uint64_t> common(count);
            for (size_t i = 0; i < count; ++i)
                common[i] = naiveCommon(query.data(), records.data() + i * stride, fpSize);
            // The count of one record exactly: it must pass its own minimum.
            const uint64_t someCount = count ? common[count / 2] : 1;
            // Minimum 0 passes every record. `someCount` passes at least the middle record.
            // `fpSize * 64 + 1` is above the largest possible count of `fpSize * 64`, so it passes
            // none. With no records, `someCount` is 1.
            for (uint64_t minCommon : {uint64_t{0}, someCount, uint64_t{fpSize * 24}, uint64_t{fpSize * 64 + 1}}) {
                std::vector<uint32_t> expected;
                for (size_t i = 0; i < count; ++i)
                    if (common[i] >= minCommon) expected.push_back(static_cast<uint32_t>(i));
                // One slot beyond `count`, filled with a marker, so that a write at index `count`
                // is caught by the check below.
                std::vector<uint32_t> reaching(count + 1, 999999u);
                // A null candidate list makes the kernel consider positions 0 to count - 1. The
                // third pointer is for counts, and passing null means no counts are written. The
                // kernel returns how many positions it wrote.
                const size_t n = kernelCase.kernel(query.data(), records.data(), count, stride, fpSize, minCommon,
                                                   nullptr, reaching.data(), nullptr);
                ASSERT_EQ(std::vector<uint32_t>(reaching.begin(), reaching.begin() + n), expected)
                    << "fpSize " << fpSize << " count " << count << " minimum " << minCommon;
                EXPECT_EQ(reaching[count], 999999u) << "wrote past the count";

                // Every third position as candidates, filtered in place, with their counts.
                std::vector<uint32_t> candidates, wanted;
                std::vector<uint64_t> wantedCounts;
                // The positions are 0, 3, 6 and so on; with count 5 they are 0 and 3. Each
                // candidate is a record position, not an index into a list.
                for (uint32_t i = 0; i < count; i += 3) {
                    candidates.push_back(i);
                    if (common[i] >= minCommon) wanted.push_back(i), wantedCounts.push_back(common[i]);
                }
                // One slot beyond the candidates, kept as a marker to catch an extra count being
                // written.
                std::vector<uint64_t> counts(candidates.size() + 1, 999999u);
                // The candidate array is both the input and the output, so the kernel compacts it
                // in place. The count passed is `candidates.size()`, and the kernel also writes
                // one common count for each position it keeps.
                const size_t m = kernelCase.kernel(query.data(), records.data(), candidates.size(), stride, fpSize,
                                                   minCommon, candidates.data(), candidates.data(), counts.data());
                ASSERT_EQ(std::vector<uint32_t>(candidates.begin(), candidates.begin() + m), wanted)
                    << "candidates, fpSize " << fpSize << " count " << count << " minimum " << minCommon;
                ASSERT_EQ(std::vector<uint64_t>(counts.begin(), counts.begin() + m), wantedCounts)
                    << "counts, fpSize " << fpSize << " count " << count << " minimum " << minCommon;
                EXPECT_EQ(counts.back(), 999999u) << "wrote a count past the candidates";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ReachingKernelTest,
                         ::testing::Values(ReachingCase{"scalar", kernels::reachingScalar, false},
                                           ReachingCase{"avx512", kernels::reachingAvx512, true},
                                           ReachingCase{"best", kernels::bestReaching(), false}),
                         [](const ::testing::TestParamInfo<ReachingCase>& info) { return info.param.name; });


// Split fingerprints: prefixes and suffixes in two arrays. Both kernels against the bit-by-bit count
// for the sizes the vector kernels unroll (equal halves of 8, 16 and 32 words) and others, counts
// that are and are not multiples of eight, and minimums that pass none, some and all.
struct SplitCase {
    const char* name;
    // The kernel that filters records by an upper bound: each record's prefix count plus the
    // smaller of the query's and the record's suffix popcounts.
    kernels::PrefixReachingFn prefixKernel;
    // The kernel that counts over prefix and suffix together and keeps the records whose exact
    // count reaches the minimum.
    kernels::SplitReachingFn splitKernel;
    bool needsAvx512;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitKernelTest : public ::testing::TestWithParam<SplitCase> {};

// For each size pair and record count, the bound, the exact count and the suffix popcount are
// first worked out bit by bit. Both kernels are then checked against those values under four
// minimums.
TEST_P(SplitKernelTest, BoundAndCountMatchTheBitByBitCount) {
    const SplitCase& kernelCase = GetParam();
    if (kernelCase.needsAvx512 && !kernels::cpuSupportsAvx512Popcount())
        GTEST_SKIP() << "processor without AVX-512 VPOPCNTDQ";
    std::mt19937_64 rng(11);
    // The pairs include equal halves of 8, 16 and 32 words, unequal halves, small odd halves, and
    // a case with no suffix at all (16 + 0).
    const std::pair<size_t, size_t> sizes[] = {{8, 8}, {16, 16}, {32, 32}, {8, 16}, {3, 5}, {16, 0}};
    for (const auto& [prefixWords, suffixWords] : sizes) {
        for (size_t count : {size_t{0}, size_t{7}, size_t{8}, size_t{67}}) {
            // The query holds prefix and suffix words back to back. Prefixes and suffixes are
            // separate arrays with a stride of `prefixWords` and `suffixWords` respectively.
            std::vector<uint64_t> query(prefixWords + suffixWords), prefixes(count * prefixWords + 1),
                suffixes(count * suffixWords + 1);
            for (auto& w : query) w = rng() | rng();
            for (auto& w : prefixes) w = rng() | (rng() & rng());
            for (auto& w : suffixes) w = rng() | (rng() & rng());
            uint64_t querySuffixBits = 0;
            // The popcount of the query's suffix words, worked out as the common bits of each word
            // with itself.
            for (size_t w = prefixWords; w < query.size(); ++w) querySuffixBits += naiveCommon(&query[w], &query[w], 1);
            std::vector<uint64_t> prefixCommon(count), fullCommon(count), bound(count);
            std::vector<uint32_t> suffixBits(count + 8);
            for (size_t i = 0; i < count; ++i) {
                const uint64_t* suffix = suffixes.data() + i * suffixWords;
                prefixCommon[i] = naiveCommon(query.data(), prefixes.data() + i * prefixWords, prefixWords);
                fullCommon[i] = prefixCommon[i] + naiveCommon(query.data() + prefixWords, suffix, suffixWords);
                suffixBits[i] = static_cast<uint32_t>(naiveCommon(suffix, suffix, suffixWords));
                // Common suffix bits cannot exceed either side's suffix popcount. For example,
                // prefix count 10, query suffix 30 and record suffix 12 give a bound of 22.
                bound[i] = prefixCommon[i] + std::min<uint64_t>(querySuffixBits, suffixBits[i]);
                // The bound must never be below the exact count, or the prefix kernel could drop
                // records that the split kernel would keep.
                ASSERT_LE(fullCommon[i], bound[i]);
            }
            const uint64_t someCount = count ? fullCommon[count / 2] : 1;
            // One above the largest possible count over all words, so this minimum passes no
            // record.
            const uint64_t all = 64 * (prefixWords + suffixWords) + 1;
            for (uint64_t minCommon : {uint64_t{0}, someCount, uint64_t{(prefixWords + suffixWords) * 40}, all}) {
                std::vector<uint32_t> wantBound, wantFull;
                std::vector<uint64_t> wantPrefixCounts, wantFullCounts;
                for (size_t i = 0; i < count; ++i) {
                    // For records that pass the bound, the prefix kernel is expected to report the
                    // prefix count, not the bound itself.
                    if (bound[i] >= minCommon) wantBound.push_back(i), wantPrefixCounts.push_back(prefixCommon[i]);
                    if (fullCommon[i] >= minCommon) wantFull.push_back(i), wantFullCounts.push_back(fullCommon[i]);
                }
                std::vector<uint32_t> reaching(count + 1, 999999u);
                std::vector<uint64_t> counts(count + 1, 999999u);
                // The prefix kernel receives the precomputed suffix popcounts of the records and
                // of the query, and writes the passing positions and their prefix counts.
                size_t n = kernelCase.prefixKernel(query.data(), prefixes.data(), count, prefixWords,
                                                   suffixBits.data(), querySuffixBits, minCommon, reaching.data(),
                                                   counts.data());
                const std::string where = "words " + std::to_string(prefixWords) + "+" + std::to_string(suffixWords) +
                                          " count " + std::to_string(count) + " minimum " + std::to_string(minCommon);
                ASSERT_EQ(std::vector<uint32_t>(reaching.begin(), reaching.begin() + n), wantBound) << "bound, " << where;
                ASSERT_EQ(std::vector<uint64_t>(counts.begin(), counts.begin() + n), wantPrefixCounts) << where;
                EXPECT_EQ(reaching[count], 999999u) << "wrote past the count, " << where;
                // The split kernel writes into the same arrays, overwriting what the prefix kernel
                // wrote, and returns how many records reach the minimum.
                n = kernelCase.splitKernel(query.data(), prefixes.data(), suffixes.data(), count, prefixWords,
                                           suffixWords, minCommon, reaching.data(), counts.data());
                ASSERT_EQ(std::vector<uint32_t>(reaching.begin(), reaching.begin() + n), wantFull) << "full, " << where;
                ASSERT_EQ(std::vector<uint64_t>(counts.begin(), counts.begin() + n), wantFullCounts) << where;
                // The slot at index `count` still holds its marker, so no count was written past
                // the records.
                EXPECT_EQ(counts[count], 999999u) << "wrote a count past the count, " << where;
                // Without counts.
                EXPECT_EQ(kernelCase.splitKernel(query.data(), prefixes.data(), suffixes.data(), count, prefixWords,
                                                 suffixWords, minCommon, reaching.data(), nullptr),
                          wantFull.size())
                    << where;
            }
        }
    }
}

// As with the other suites, "best" uses the kernels the two `best...()` selectors return, and is
// never skipped.
INSTANTIATE_TEST_SUITE_P(Kernels, SplitKernelTest,
                         ::testing::Values(SplitCase{"scalar", kernels::prefixReachingScalar,
                                                     kernels::splitReachingScalar, false},
                                           SplitCase{"avx512", kernels::prefixReachingAvx512,
                                                     kernels::splitReachingAvx512, true},
                                           SplitCase{"best", kernels::bestPrefixReaching(),
                                                     kernels::bestSplitReaching(), false}),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

}  // namespace
