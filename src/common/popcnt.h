#pragma once
#include <cstddef>
#include <cstdint>

/// Number of bits set in both a and b over n words. Compiled with -mpopcnt, each
/// __builtin_popcountll is one hardware instruction.
inline uint64_t bitwise_and_popcount(const uint64_t* a, const uint64_t* b, const size_t n) {
    uint64_t count = 0;
    size_t k = 0;
    const size_t remainder = n % 8;
    for (; k < remainder; ++k) count += __builtin_popcountll(a[k] & b[k]);
    for (; k < n; k += 8) {
        count += __builtin_popcountll(a[k] & b[k]) + __builtin_popcountll(a[k + 1] & b[k + 1]) +
                 __builtin_popcountll(a[k + 2] & b[k + 2]) + __builtin_popcountll(a[k + 3] & b[k + 3]) +
                 __builtin_popcountll(a[k + 4] & b[k + 4]) + __builtin_popcountll(a[k + 5] & b[k + 5]) +
                 __builtin_popcountll(a[k + 6] & b[k + 6]) + __builtin_popcountll(a[k + 7] & b[k + 7]);
    }
    return count;
}
