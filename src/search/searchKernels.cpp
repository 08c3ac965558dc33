/*
 * Computes common popcounts (popcount of a bitwise AND) of one query fingerprint against many
 * stored fingerprints, in a portable scalar form and an AVX-512 VPOPCNTDQ form that keeps eight
 * fingerprints in flight per iteration. Beyond plain counts, the reaching kernels compact, in
 * ascending order, the positions whose count, or an upper bound on it for split fingerprints, is
 * at least minCommon. The vector kernels specialise 8, 16 and 32 words and fall back to the scalar
 * ones for other sizes. The best* functions test the processor once and hand out the chosen kernel
 * through a function pointer.
 */
#include "search/searchKernels.h"

#include <algorithm>

// GCC 12's AVX-512 intrinsics start from an "undefined" register that its own flow analysis reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "common/popcnt.h"

namespace kernels {

namespace {

// N is a compile-time constant, so the word loop inside bitwise_and_popcount can be unrolled fully
// for that size.
template <size_t N>
void commonPopcountsFixed(const uint64_t* query, const uint64_t* fps, size_t count, size_t stride,
                          uint64_t* common) {
    for (size_t i = 0; i < count; ++i, fps += stride) common[i] = bitwise_and_popcount(query, fps, N);
}

// Lanes beyond the mask load as zero in both operands, so they add nothing to the count and no
// word past the mask is read.
__attribute__((target("avx512f,avx512vpopcntdq"))) inline __m512i andPopcount8(const uint64_t* a, const uint64_t* b,
                                                                               __mmask8 mask) {
    return _mm512_popcnt_epi64(_mm512_and_si512(_mm512_maskz_loadu_epi64(mask, a), _mm512_maskz_loadu_epi64(mask, b)));
}

// Sum of the eight 64-bit lanes (the compiler's own reduction helper trips a false warning in GCC 12).
__attribute__((target("avx512f,avx512vpopcntdq"))) inline uint64_t sumLanes(__m512i v) {
    // Swapping the two 256-bit halves and adding leaves lane i + lane i+4 in lanes 0 to 3; two
    // more halving adds finish the sum.
    const __m512i folded = _mm512_add_epi64(v, _mm512_shuffle_i64x2(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m256i half = _mm512_castsi512_si256(folded);
    const __m128i quarter = _mm_add_epi64(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(quarter) + _mm_extract_epi64(quarter, 1));
}

}  // namespace

// Fills common[0..count) with the query's common popcount against each fingerprint, stepping
// stride words between them.
void commonPopcountsScalar(const uint64_t* query, const uint64_t* fps, size_t count, size_t stride, size_t fpSize,
                           uint64_t* common) {
    // The usual fingerprint sizes get a loop the compiler unrolls completely.
    switch (fpSize) {
        case 16: return commonPopcountsFixed<16>(query, fps, count, stride, common);
        case 32: return commonPopcountsFixed<32>(query, fps, count, stride, common);
        default:
            // Any other size, for example 24 words, uses the generic loop with a runtime word
            // count.
            for (size_t i = 0; i < count; ++i, fps += stride) common[i] = bitwise_and_popcount(query, fps, fpSize);
    }
}

// Same result as commonPopcountsScalar for any fpSize; the query is reread on every fingerprint
// except in the 16-word case.
__attribute__((target("avx512f,avx512vpopcntdq"))) void commonPopcountsAvx512(const uint64_t* query,
                                                                              const uint64_t* fps, size_t count,
                                                                              size_t stride, size_t fpSize,
                                                                              uint64_t* common) {
    const size_t fullBlocks = fpSize / 8;
    // Masks the words after the last whole 8-word block: fpSize 20 gives fullBlocks 2 and tailMask
    // 0x0F, covering words 16 to 19; a multiple of 8 gives 0 and skips the tail.
    const __mmask8 tailMask = static_cast<__mmask8>((1u << (fpSize % 8)) - 1);
    // For 16 words the query's two vectors stay in registers across all fingerprints, with no
    // masking.
    if (fpSize == 16) {
        const __m512i q0 = _mm512_loadu_si512(query);
        const __m512i q1 = _mm512_loadu_si512(query + 8);
        for (size_t i = 0; i < count; ++i, fps += stride) {
            const __m512i c0 = _mm512_popcnt_epi64(_mm512_and_si512(q0, _mm512_loadu_si512(fps)));
            const __m512i c1 = _mm512_popcnt_epi64(_mm512_and_si512(q1, _mm512_loadu_si512(fps + 8)));
            common[i] = sumLanes(_mm512_add_epi64(c0, c1));
        }
        return;
    }
    for (size_t i = 0; i < count; ++i, fps += stride) {
        __m512i sum = _mm512_setzero_si512();
        for (size_t k = 0; k < fullBlocks; ++k)
            sum = _mm512_add_epi64(sum, andPopcount8(query + 8 * k, fps + 8 * k, 0xFF));
        if (tailMask != 0)
            sum = _mm512_add_epi64(sum, andPopcount8(query + 8 * fullBlocks, fps + 8 * fullBlocks, tailMask));
        common[i] = sumLanes(sum);
    }
}

// Writes reaching[n] on every step and advances n only when the count reaches minCommon, so the
// output needs room for count entries even when few pass. With candidates, only those positions
// are tested and the positions recorded are the candidate values, not i.
size_t reachingScalar(const uint64_t* query, const uint64_t* fps, size_t count, size_t stride, size_t fpSize,
                      uint64_t minCommon, const uint32_t* candidates, uint32_t* reaching, uint64_t* counts) {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t at = candidates ? candidates[i] : static_cast<uint32_t>(i);
        const uint64_t common = bitwise_and_popcount(query, fps + at * stride, fpSize);
        reaching[n] = at;
        if (counts) counts[n] = common;
        n += common >= minCommon;
    }
    return n;
}

namespace {

// Lane i of the result is the sum of the eight lanes of v[i]: a transposing add tree, about
// 2.6 instructions per vector instead of the 6 of a reduction each.
__attribute__((target("avx512f,avx512vpopcntdq"))) inline __m512i sumLanesOfEight(const __m512i* v) {
    // Each 128-bit block of pairs[k] holds two partial sums, one from v[2k] and one from v[2k+1].
    __m512i pairs[4];
    for (int k = 0; k < 4; ++k)  // 128-bit block j: (v[2k] lanes 2j + 2j+1, v[2k+1] lanes 2j + 2j+1)
        pairs[k] = _mm512_add_epi64(_mm512_unpacklo_epi64(v[2 * k], v[2 * k + 1]),
                                    _mm512_unpackhi_epi64(v[2 * k], v[2 * k + 1]));
    __m512i quads[2];
    for (int k = 0; k < 2; ++k)  // blocks: (v[4k], v[4k+1]) halves, twice, then (v[4k+2], v[4k+3]) halves, twice
        quads[k] = _mm512_add_epi64(_mm512_shuffle_i64x2(pairs[2 * k], pairs[2 * k + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                                    _mm512_shuffle_i64x2(pairs[2 * k], pairs[2 * k + 1], _MM_SHUFFLE(3, 1, 3, 1)));
    // The last shuffle and add leaves lane i equal to the sum of all eight lanes of v[i], which is
    // fingerprint i's common popcount.
    return _mm512_add_epi64(_mm512_shuffle_i64x2(quads[0], quads[1], _MM_SHUFFLE(2, 0, 2, 0)),
                            _mm512_shuffle_i64x2(quads[0], quads[1], _MM_SHUFFLE(3, 1, 3, 1)));
}

// Appends the positions of the lanes set in mask to reaching[n...], and their lanes of sums to
// counts when it is not null; returns the new n.
template <typename Position>
__attribute__((target("avx512f,avx512vpopcntdq"))) inline size_t appendLanes(unsigned mask, __m512i sums,
                                                                             Position position, uint32_t* reaching,
                                                                             uint64_t* counts, size_t n) {
    // An empty mask skips the store of sums, which is the common case at selective thresholds.
    if (mask == 0) return n;
    alignas(64) uint64_t lanes[8];
    if (counts) _mm512_store_si512(lanes, sums);
    // Clearing the lowest set bit each time visits lanes in ascending order, so positions come out
    // in the same order as the scalar loop's.
    for (; mask != 0; mask &= mask - 1) {
        const size_t lane = static_cast<size_t>(__builtin_ctz(mask));
        if (counts) counts[n] = lanes[lane];
        reaching[n++] = position(lane);
    }
    return n;
}

// Candidates = null: every fingerprint i < count; otherwise fingerprint candidates[i] for i < count.
template <size_t Blocks>
__attribute__((target("avx512f,avx512vpopcntdq"))) size_t reachingBlocks(const uint64_t* query, const uint64_t* fps,
                                                                         size_t count, size_t stride,
                                                                         uint64_t minCommon, const uint32_t* candidates,
                                                                         uint32_t* reaching, uint64_t* counts) {
    // The query's Blocks vectors are loaded once and reused for every fingerprint.
    __m512i q[Blocks];
    for (size_t b = 0; b < Blocks; ++b) q[b] = _mm512_loadu_si512(query + 8 * b);
    // minCommon keeps its bit pattern through the signed cast, and the unsigned compare below
    // reads it back, so any uint64 value compares correctly.
    const __m512i least = _mm512_set1_epi64(static_cast<long long>(minCommon));
    auto position = [candidates](size_t i) { return candidates ? candidates[i] : static_cast<uint32_t>(i); };
    size_t n = 0;
    size_t i = 0;
    // Whole groups of eight fingerprints go through the vector path; the remaining count % 8 go
    // through the scalar loop below, which keeps the same branchless compaction.
    for (; i + 8 <= count; i += 8) {
        __m512i v[8];
        for (size_t k = 0; k < 8; ++k) {
            // Unaligned loads of exactly 8 * Blocks words; the caller's switch ensures that equals
            // the fingerprint size, so nothing past a fingerprint is read.
            const uint64_t* fp = fps + position(i + k) * stride;
            v[k] = _mm512_popcnt_epi64(_mm512_and_si512(q[0], _mm512_loadu_si512(fp)));
            for (size_t b = 1; b < Blocks; ++b)
                v[k] =
                    _mm512_add_epi64(v[k], _mm512_popcnt_epi64(_mm512_and_si512(q[b], _mm512_loadu_si512(fp + 8 * b))));
        }
        const __m512i sums = sumLanesOfEight(v);
        n = appendLanes(_mm512_cmpge_epu64_mask(sums, least), sums, [&](size_t lane) { return position(i + lane); },
                        reaching, counts, n);
    }
    for (; i < count; ++i) {
        const uint32_t at = position(i);
        const uint64_t common = bitwise_and_popcount(query, fps + at * stride, 8 * Blocks);
        reaching[n] = at;
        if (counts) counts[n] = common;
        n += common >= minCommon;
    }
    return n;
}

}  // namespace

// Specialised only for 8, 16 and 32 words; any other size uses reachingScalar, which returns the
// same positions and counts.
__attribute__((target("avx512f,avx512vpopcntdq"))) size_t reachingAvx512(const uint64_t* query, const uint64_t* fps,
                                                                         size_t count, size_t stride, size_t fpSize,
                                                                         uint64_t minCommon, const uint32_t* candidates,
                                                                         uint32_t* reaching, uint64_t* counts) {
    switch (fpSize) {
        case 8: return reachingBlocks<1>(query, fps, count, stride, minCommon, candidates, reaching, counts);
        case 16: return reachingBlocks<2>(query, fps, count, stride, minCommon, candidates, reaching, counts);
        case 32: return reachingBlocks<4>(query, fps, count, stride, minCommon, candidates, reaching, counts);
        default: return reachingScalar(query, fps, count, stride, fpSize, minCommon, candidates, reaching, counts);
    }
}

// Bounds each fingerprint's common popcount by the exact prefix count plus the fewer of the
// query's and the fingerprint's suffix bits. With prefix count 30, querySuffixBits 40, suffixBits
// 25 and minCommon 60, the bound is 55 and the fingerprint is left out. counts receives the prefix
// count only, not the bound.
size_t prefixReachingScalar(const uint64_t* query, const uint64_t* prefixes, size_t count, size_t prefixWords,
                            const uint32_t* suffixBits, uint64_t querySuffixBits, uint64_t minCommon,
                            uint32_t* reaching, uint64_t* counts) {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t common = bitwise_and_popcount(query, prefixes + i * prefixWords, prefixWords);
        reaching[n] = static_cast<uint32_t>(i);
        counts[n] = common;
        n += common + std::min<uint64_t>(querySuffixBits, suffixBits[i]) >= minCommon;
    }
    return n;
}

// Exact common popcount of fingerprints stored as two separate arrays: the query's first
// prefixWords words meet prefixes, its remaining words meet suffixes.
size_t splitReachingScalar(const uint64_t* query, const uint64_t* prefixes, const uint64_t* suffixes, size_t count,
                           size_t prefixWords, size_t suffixWords, uint64_t minCommon, uint32_t* reaching,
                           uint64_t* counts) {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t common = bitwise_and_popcount(query, prefixes + i * prefixWords, prefixWords) +
                                bitwise_and_popcount(query + prefixWords, suffixes + i * suffixWords, suffixWords);
        reaching[n] = static_cast<uint32_t>(i);
        if (counts) counts[n] = common;
        n += common >= minCommon;
    }
    return n;
}

namespace {

// Both kernels over split fingerprints, eight at a time. With SuffixBlocks = 0 the suffixes are
// bounded by their popcounts (prefixReaching); otherwise they are counted (splitReaching).
template <size_t PrefixBlocks, size_t SuffixBlocks>
__attribute__((target("avx512f,avx512vpopcntdq"))) size_t splitBlocks(const uint64_t* query, const uint64_t* prefixes,
                                                                      const uint64_t* suffixes, size_t count,
                                                                      const uint32_t* suffixBits,
                                                                      uint64_t querySuffixBits, uint64_t minCommon,
                                                                      uint32_t* reaching, uint64_t* counts) {
    // The query is a whole fingerprint, so its prefix words are followed directly by its suffix
    // words and q holds both in that order.
    constexpr size_t prefixWords = 8 * PrefixBlocks;
    constexpr size_t suffixWords = 8 * SuffixBlocks;
    __m512i q[PrefixBlocks + SuffixBlocks];
    for (size_t b = 0; b < PrefixBlocks + SuffixBlocks; ++b) q[b] = _mm512_loadu_si512(query + 8 * b);
    const __m512i least = _mm512_set1_epi64(static_cast<long long>(minCommon));
    // Only read when SuffixBlocks is 0; the splitReaching calls pass 0 and a null suffixBits.
    const __m512i querySuffix = _mm512_set1_epi64(static_cast<long long>(querySuffixBits));
    size_t n = 0;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m512i v[8];
        for (size_t k = 0; k < 8; ++k) {
            const uint64_t* prefix = prefixes + (i + k) * prefixWords;
            v[k] = _mm512_popcnt_epi64(_mm512_and_si512(q[0], _mm512_loadu_si512(prefix)));
            for (size_t b = 1; b < PrefixBlocks; ++b)
                v[k] = _mm512_add_epi64(
                    v[k], _mm512_popcnt_epi64(_mm512_and_si512(q[b], _mm512_loadu_si512(prefix + 8 * b))));
            const uint64_t* suffix = suffixes + (i + k) * suffixWords;
            // With SuffixBlocks 0 this loop is empty and the suffix pointer is never dereferenced,
            // which is why prefixReachingAvx512 can pass a null suffixes.
            for (size_t b = 0; b < SuffixBlocks; ++b)
                v[k] = _mm512_add_epi64(v[k], _mm512_popcnt_epi64(_mm512_and_si512(
                                                  q[PrefixBlocks + b], _mm512_loadu_si512(suffix + 8 * b))));
        }
        const __m512i sums = sumLanesOfEight(v);
        __m512i bounds = sums;
        if (SuffixBlocks == 0) {
            // Eight 32-bit suffix popcounts are zero-extended to 64-bit lanes so they can be
            // compared with querySuffix and added to the prefix sums.
            const __m512i bits = _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(suffixBits + i)));
            bounds = _mm512_add_epi64(sums, _mm512_min_epu64(bits, querySuffix));
        }
        // The mask comes from the bounds, while the counts written are the sums, i.e. the
        // prefix-only counts in prefixReaching and the full counts in splitReaching.
        n = appendLanes(_mm512_cmpge_epu64_mask(bounds, least), sums,
                        [i](size_t lane) { return static_cast<uint32_t>(i + lane); }, reaching, counts, n);
    }
    // The tail covers the last count % 8 fingerprints with the same bound and the same branchless
    // compaction.
    for (; i < count; ++i) {
        uint64_t common = bitwise_and_popcount(query, prefixes + i * prefixWords, prefixWords);
        uint64_t bound = common;
        if (SuffixBlocks == 0) {
            bound += std::min<uint64_t>(querySuffixBits, suffixBits[i]);
        } else {
            common += bitwise_and_popcount(query + prefixWords, suffixes + i * suffixWords, suffixWords);
            bound = common;
        }
        reaching[n] = static_cast<uint32_t>(i);
        if (counts) counts[n] = common;
        n += bound >= minCommon;
    }
    return n;
}

}  // namespace

// Specialised for prefix widths of 8, 16 and 32 words; other widths go to prefixReachingScalar.
__attribute__((target("avx512f,avx512vpopcntdq"))) size_t prefixReachingAvx512(
    const uint64_t* query, const uint64_t* prefixes, size_t count, size_t prefixWords, const uint32_t* suffixBits,
    uint64_t querySuffixBits, uint64_t minCommon, uint32_t* reaching, uint64_t* counts) {
    switch (prefixWords) {
        case 8:
            return splitBlocks<1, 0>(query, prefixes, nullptr, count, suffixBits, querySuffixBits, minCommon, reaching,
                                     counts);
        case 16:
            return splitBlocks<2, 0>(query, prefixes, nullptr, count, suffixBits, querySuffixBits, minCommon, reaching,
                                     counts);
        case 32:
            return splitBlocks<4, 0>(query, prefixes, nullptr, count, suffixBits, querySuffixBits, minCommon, reaching,
                                     counts);
        default:
            return prefixReachingScalar(query, prefixes, count, prefixWords, suffixBits, querySuffixBits, minCommon,
                                        reaching, counts);
    }
}

__attribute__((target("avx512f,avx512vpopcntdq"))) size_t splitReachingAvx512(
    const uint64_t* query, const uint64_t* prefixes, const uint64_t* suffixes, size_t count, size_t prefixWords,
    size_t suffixWords, uint64_t minCommon, uint32_t* reaching, uint64_t* counts) {
    // The vector path needs equal halves, since splitBlocks reads SuffixBlocks blocks of both
    // query and suffix. A 16-word fingerprint with an 8-word prefix takes splitBlocks<1, 1>; a
    // 24-word one with an 8-word prefix has a 16-word suffix and goes to the scalar kernel.
    if (prefixWords == suffixWords) {
        switch (prefixWords) {
            case 8:
                return splitBlocks<1, 1>(query, prefixes, suffixes, count, nullptr, 0, minCommon, reaching, counts);
            case 16:
                return splitBlocks<2, 2>(query, prefixes, suffixes, count, nullptr, 0, minCommon, reaching, counts);
            case 32:
                return splitBlocks<4, 4>(query, prefixes, suffixes, count, nullptr, 0, minCommon, reaching, counts);
            default:
                break;
        }
    }
    return splitReachingScalar(query, prefixes, suffixes, count, prefixWords, suffixWords, minCommon, reaching,
                               counts);
}

bool cpuSupportsAvx512Popcount() {
    // Initialises the processor feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
}

CommonPopcountsFn bestCommonPopcounts() {
    // The function-local static is initialised once, on the first call, so the processor test runs
    // once for the process and later calls just return the stored pointer.
    static const CommonPopcountsFn best = cpuSupportsAvx512Popcount() ? commonPopcountsAvx512 : commonPopcountsScalar;
    return best;
}

PrefixReachingFn bestPrefixReaching() {
    static const PrefixReachingFn best = cpuSupportsAvx512Popcount() ? prefixReachingAvx512 : prefixReachingScalar;
    return best;
}

SplitReachingFn bestSplitReaching() {
    static const SplitReachingFn best = cpuSupportsAvx512Popcount() ? splitReachingAvx512 : splitReachingScalar;
    return best;
}

ReachingFn bestReaching() {
    static const ReachingFn best = cpuSupportsAvx512Popcount() ? reachingAvx512 : reachingScalar;
    return best;
}

}  // namespace kernels
