#pragma once
// Fingerprint text parsing and molecule id packing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/layout.h"
#include "common/lib.h"

namespace utils {

// Every '0'/'1' fingerprint text is read by the same rules: one character per bit, each '0' or
// '1', 64 characters per word with the first one the most significant, exactly as many
// characters as the fingerprint has bits (getCompactFingerPrintArray, which knows no store,
// takes any length and right-aligns a short last chunk).

/// Writes the words of a fingerprint text to words[0, fp_words) and returns the number of bits
/// set. Throws std::invalid_argument "stoull" for any character other than '0' or '1', and
/// std::invalid_argument when the text does not have exactly fp_words * 64 characters. Nothing
/// is written when it throws.
uint64_t fingerprintTextToWords(const std::string& bit_string, uint64_t* words, size_t fp_words);

/// Fills a compact fingerprint of total_size words: id_offset id words, the fingerprint
/// words of bit_string and the popcount word.
/// Throws std::invalid_argument "stoull" for any character other than '0' or '1',
/// and std::invalid_argument when the text has not exactly as many bits as the fingerprint
/// words hold or the id does not fit its region. Nothing is written when it throws.
void BitStrToCompactFPArray(const std::string& bit_string, std::string mol_id, uint64_t* cfp_arr, int id_offset,
                            int total_size);

/// The same, for a compact fingerprint of the given layout.
inline void BitStrToCompactFPArray(const std::string& bit_string, std::string mol_id, uint64_t* cfp_arr,
                                   const FingerprintLayout& layout) {
    BitStrToCompactFPArray(bit_string, std::move(mol_id), cfp_arr, static_cast<int>(layout.idWords),
                           static_cast<int>(layout.recordWords));
}

/// Fills a compact fingerprint of the layout from layout.fpWords fingerprint words: the id words,
/// the words and their popcount word. Throws std::invalid_argument (see checkMolIdFits) when the
/// id does not fit; nothing is written then.
void wordsToCompactFPArray(const uint64_t* fp_words, const std::string& mol_id, uint64_t* cfp_arr,
                           const FingerprintLayout& layout);

/// Throws std::invalid_argument naming the id when it holds a NUL or does not fit an id region
/// of id_offset words (it needs its terminating NUL inside) or a 64-byte record field.
void checkMolIdFits(const std::string& mol_id, int id_offset);
inline void checkMolIdFits(const std::string& mol_id, const FingerprintLayout& layout) {
    checkMolIdFits(mol_id, static_cast<int>(layout.idWords));
}

/// True when text is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool isValidUtf8(const std::string& text);

/// text with every byte outside printable ASCII (and the backslash) written as \xHH, for messages.
std::string escapedText(const std::string& text);

/// The id held in the first max_mol_id_size + 1 bytes of a compact fingerprint.
std::string getMolIdFromCompactFPArray(const uint64_t* cfp_arr, int max_mol_id_size);

/// Fingerprint words of bit_string followed by one popcount word.
std::vector<uint64_t> getCompactFingerPrintArray(const std::string& bit_string);

/// Bits set in both arrays; -1 when their lengths differ or are not a multiple of 8.
int bitwiseAndPopcount(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

}  // namespace utils
