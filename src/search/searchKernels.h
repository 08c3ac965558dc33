#pragma once
// Block kernels of the search: common popcounts of one query with many compact fingerprints.
// A plain version and, on processors that have it, an AVX-512 VPOPCNTDQ version picked at run time.

#include <cstddef>
#include <cstdint>

namespace kernels {

/// common[i] = number of bits set in both query[0..fpSize) and fps[i * stride .. i * stride + fpSize),
/// for i < count. fps points at the first fingerprint word of the first record.
using CommonPopcountsFn = void (*)(const uint64_t* query, const uint64_t* fps, size_t count, size_t stride,
                                   size_t fpSize, uint64_t* common);

void commonPopcountsScalar(const uint64_t* query, const uint64_t* fps, size_t count, size_t stride, size_t fpSize,
                           uint64_t* common);
/// Only valid where cpuSupportsAvx512Popcount() is true.
void commonPopcountsAvx512(const uint64_t* query, const uint64_t* fps, size_t count, size_t stride, size_t fpSize,
                           uint64_t* common);

/// Writes to `reaching`, in order, the positions whose fingerprint has a common popcount with the
/// query (as for CommonPopcountsFn) of at least minCommon, and, when counts is not null, that
/// common popcount to the same place of counts; returns how many it wrote. The positions looked
/// at are i < count, or candidates[i] for i < count when candidates is not null; reaching (and
/// counts) hold count values, and reaching may be candidates itself.
using ReachingFn = size_t (*)(const uint64_t* query, const uint64_t* fps, size_t count, size_t stride,
                              size_t fpSize, uint64_t minCommon, const uint32_t* candidates, uint32_t* reaching,
                              uint64_t* counts);

size_t reachingScalar(const uint64_t* query, const uint64_t* fps, size_t count, size_t stride, size_t fpSize,
                      uint64_t minCommon, const uint32_t* candidates, uint32_t* reaching, uint64_t* counts);
/// Only valid where cpuSupportsAvx512Popcount() is true.
size_t reachingAvx512(const uint64_t* query, const uint64_t* fps, size_t count, size_t stride, size_t fpSize,
                      uint64_t minCommon, const uint32_t* candidates, uint32_t* reaching, uint64_t* counts);

/// Split fingerprints: fingerprint i is prefixWords words at prefixes + i * prefixWords followed by
/// suffixWords words at suffixes + i * suffixWords; the query is prefixWords + suffixWords words.

/// Writes to `reaching`, in order, the positions i < count whose common popcount with the query's
/// first prefixWords words, plus the fewer of querySuffixBits and suffixBits[i], is at least
/// minCommon (a bound on the common popcount of split fingerprints whose suffixes have
/// suffixBits set), and that prefix common popcount to the same place of counts; returns how
/// many it wrote.
using PrefixReachingFn = size_t (*)(const uint64_t* query, const uint64_t* prefixes, size_t count, size_t prefixWords,
                                    const uint32_t* suffixBits, uint64_t querySuffixBits, uint64_t minCommon,
                                    uint32_t* reaching, uint64_t* counts);
/// As ReachingFn over every split fingerprint i < count.
using SplitReachingFn = size_t (*)(const uint64_t* query, const uint64_t* prefixes, const uint64_t* suffixes,
                                   size_t count, size_t prefixWords, size_t suffixWords, uint64_t minCommon,
                                   uint32_t* reaching, uint64_t* counts);

size_t prefixReachingScalar(const uint64_t* query, const uint64_t* prefixes, size_t count, size_t prefixWords,
                            const uint32_t* suffixBits, uint64_t querySuffixBits, uint64_t minCommon,
                            uint32_t* reaching, uint64_t* counts);
/// Only valid where cpuSupportsAvx512Popcount() is true.
size_t prefixReachingAvx512(const uint64_t* query, const uint64_t* prefixes, size_t count, size_t prefixWords,
                            const uint32_t* suffixBits, uint64_t querySuffixBits, uint64_t minCommon,
                            uint32_t* reaching, uint64_t* counts);
size_t splitReachingScalar(const uint64_t* query, const uint64_t* prefixes, const uint64_t* suffixes, size_t count,
                           size_t prefixWords, size_t suffixWords, uint64_t minCommon, uint32_t* reaching,
                           uint64_t* counts);
/// Only valid where cpuSupportsAvx512Popcount() is true.
size_t splitReachingAvx512(const uint64_t* query, const uint64_t* prefixes, const uint64_t* suffixes, size_t count,
                           size_t prefixWords, size_t suffixWords, uint64_t minCommon, uint32_t* reaching,
                           uint64_t* counts);

bool cpuSupportsAvx512Popcount();

/// The fastest kernels this processor runs.
CommonPopcountsFn bestCommonPopcounts();
ReachingFn bestReaching();
PrefixReachingFn bestPrefixReaching();
SplitReachingFn bestSplitReaching();

}  // namespace kernels
