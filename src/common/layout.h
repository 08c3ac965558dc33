#pragma once
// The compact fingerprint word layout: id words, fingerprint words, one popcount word.

#include <cstddef>

struct FingerprintLayout {
    size_t idWords = 0;        ///< words holding the molecule id's bytes (word 0 doubles as a cluster's member end)
    size_t fpWords = 0;        ///< fingerprint words
    size_t popcountIndex = 0;  ///< index of the popcount word; equal to idWords + fpWords when consistent
    size_t recordWords = 0;    ///< words of one compact fingerprint; equal to popcountIndex + 1 when consistent

    /// The layout of a new database: the id and its NUL fill whole words, 64 bits per fingerprint word.
    static FingerprintLayout forSizes(int molIdMaxLength, int fpBits) {
        FingerprintLayout layout;
        layout.idWords = static_cast<size_t>((molIdMaxLength + 1) / 8);
        layout.fpWords = static_cast<size_t>(fpBits / 64);
        layout.popcountIndex = layout.idWords + layout.fpWords;
        layout.recordWords = layout.popcountIndex + 1;
        return layout;
    }

    /// The stored values describe a usable layout (a damaged file may hold anything).
    bool consistent() const {
        return idWords >= 1 && fpWords >= 1 && popcountIndex == idWords + fpWords && recordWords == popcountIndex + 1;
    }

    bool operator==(const FingerprintLayout& other) const {
        return idWords == other.idWords && fpWords == other.fpWords && popcountIndex == other.popcountIndex &&
               recordWords == other.recordWords;
    }
};
