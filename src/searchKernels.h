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

bool cpuSupportsAvx512Popcount();

/// The fastest kernels this processor runs.
CommonPopcountsFn bestCommonPopcounts();
ReachingFn bestReaching();

}  // namespace kernels
