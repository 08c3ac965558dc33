/*
 * Turns '0'/'1' fingerprint text, or raw words, into compact fingerprints (id bytes, fingerprint
 * words, popcount word) and reads ids back out; it also checks UTF-8 and escapes text for
 * messages. Each builder runs every check before writing, so a call that throws leaves its output
 * untouched. textToWords packs 64 characters per word and returns the popcount that callers store
 * in the record's last word.
 */
#include "common/utils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace utils {

namespace {

constexpr size_t kMolIdFieldSize = 64;  // id fields of the molecule records hold 63 characters and a NUL

// Every character must be a binary digit; the standard conversion's message is kept
// so that callers see the same error for any malformed text.
void checkBinaryText(const std::string& bit_string) {
    for (char c : bit_string) {
        if (c != '0' && c != '1') throw std::invalid_argument("stoull");
    }
}

// Converts the characters [begin, end) (at most 64, already validated) into one word,
// the first character as the most significant bit.
inline uint64_t chunkToWord(const char* begin, const char* end) {
    uint64_t word = 0;
    // Each step shifts left and appends the next digit: "101" gives 1, then 2, then 5. A chunk
    // shorter than 64 characters ends up in the low bits.
    for (const char* p = begin; p != end; ++p) word = (word << 1) | static_cast<uint64_t>(*p - '0');
    return word;
}

// A shorter text would be read as a fingerprint whose missing bits are zero: a truncated or
// mistyped fingerprint would be stored or searched without a word of warning.
void checkTextLength(const std::string& bit_string, size_t fp_words) {
    if (bit_string.size() != fp_words * 64) {
        throw std::invalid_argument("fingerprint of " + std::to_string(bit_string.size()) + " bits does not match the " +
                                    std::to_string(fp_words * 64) + " bits of this store's fingerprints");
    }
}

// Writes the words of a checked text to words[0, fp_words), zeros past the text; returns the bits set.
uint64_t textToWords(const std::string& bit_string, uint64_t* words, size_t fp_words) {
    std::fill(words, words + fp_words, 0);
    uint64_t popcount = 0;
    const char* text = bit_string.data();
    const size_t length = bit_string.size();
    // start advances by 64 characters while k advances by one word. With 70 characters, the second
    // word holds only the last 6 bits.
    for (size_t start = 0, k = 0; start < length; start += 64, ++k) {
        const size_t end = std::min(start + 64, length);
        const uint64_t word = chunkToWord(text + start, text + end);
        words[k] = word;
        popcount += static_cast<uint64_t>(__builtin_popcountll(word));
    }
    return popcount;
}

}  // namespace

void free_dt_inner_clusters_fingerprints(dt_inner_clusters_fingerprints& inner_clusters_fingerprints) {
    if (inner_clusters_fingerprints.clusterFp != nullptr) free(inner_clusters_fingerprints.clusterFp);
    if (inner_clusters_fingerprints.fp != nullptr) free(inner_clusters_fingerprints.fp);
}

double get_posix_clock_time() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0.0;
    // Seconds become nanoseconds, the nanosecond part is added, and the sum is scaled to
    // milliseconds: 2 s and 500000 ns give 2000.5.
    return static_cast<double>(ts.tv_sec * 1000000000LL + ts.tv_nsec) / 1000000.0;
}

bool isValidUtf8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The lead byte fixes the sequence length and the allowed range of the second byte; every
        // later byte must be a continuation byte from 0x80 to 0xBF.
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
        } else {
            // This rejects stray continuation bytes, the always-overlong leads 0xC0 and 0xC1, and
            // leads above 0xF4.
            return false;
        }
        // A sequence cut off by the end of the text is invalid; this check also keeps the reads
        // below inside the string.
        if (i + length > size) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (size_t k = 2; k < length; ++k) {
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

std::string escapedText(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string result;
    for (unsigned char c : text) {
        // The backslash is escaped too, so every backslash in the result starts an escape: a tab
        // becomes \x09 and a backslash becomes \x5c.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            result.push_back(static_cast<char>(c));
        } else {
            result += "\\x";
            result.push_back(hex[c >> 4]);
            result.push_back(hex[c & 15]);
        }
    }
    return result;
}

void checkMolIdFits(const std::string& mol_id, int id_offset) {
    if (mol_id.find('\0') != std::string::npos)
        throw std::invalid_argument("molecule id '" + mol_id.substr(0, mol_id.find('\0')) +
                                    "...' contains a NUL character");
    // The id needs id_offset * 8 bytes including its NUL, capped at the 64-byte field: 4 id words
    // leave room for 31 characters, and 10 words still allow only 63.
    const size_t region = id_offset > 0 ? static_cast<size_t>(id_offset) * 8 : 0;
    const size_t limit = std::min(region, kMolIdFieldSize);  // room including the terminating NUL
    if (mol_id.size() + 1 > limit) {
        throw std::invalid_argument("molecule id '" + mol_id + "' is too long: " + std::to_string(mol_id.size()) +
                                    " characters, at most " + std::to_string(limit == 0 ? 0 : limit - 1) +
                                    " fit in this store");
    }
}

uint64_t fingerprintTextToWords(const std::string& bit_string, uint64_t* words, size_t fp_words) {
    checkBinaryText(bit_string);
    checkTextLength(bit_string, fp_words);
    return textToWords(bit_string, words, fp_words);
}

void BitStrToCompactFPArray(const std::string& bit_string, std::string mol_id, uint64_t* cfp_arr, int id_offset,
                            int total_size) {
    checkBinaryText(bit_string);
    // Refusing these values keeps total_size - id_offset - 1 from going negative before it is cast
    // to size_t.
    if (id_offset < 0 || total_size < id_offset + 1)
        throw std::invalid_argument("invalid compact fingerprint layout: " + std::to_string(id_offset) +
                                    " id words in " + std::to_string(total_size) + " words");
    const size_t fp_words = static_cast<size_t>(total_size - id_offset - 1);
    checkTextLength(bit_string, fp_words);
    checkMolIdFits(mol_id, id_offset);

    // Id words: the id's bytes, a NUL, zeros after it.
    std::memset(cfp_arr, 0, static_cast<size_t>(id_offset) * sizeof(uint64_t));
    // Only the id's bytes are copied; its terminating NUL and the rest of the id words come from
    // the memset, and checkMolIdFits guaranteed that room.
    std::memcpy(cfp_arr, mol_id.data(), mol_id.size());
    cfp_arr[total_size - 1] = textToWords(bit_string, cfp_arr + id_offset, fp_words);
}

void wordsToCompactFPArray(const uint64_t* fp_words, const std::string& mol_id, uint64_t* cfp_arr,
                           const FingerprintLayout& layout) {
    checkMolIdFits(mol_id, layout);
    std::memset(cfp_arr, 0, layout.idWords * sizeof(uint64_t));
    std::memcpy(cfp_arr, mol_id.data(), mol_id.size());
    uint64_t popcount = 0;
    for (size_t w = 0; w < layout.fpWords; ++w) {
        cfp_arr[layout.idWords + w] = fp_words[w];
        popcount += static_cast<uint64_t>(__builtin_popcountll(fp_words[w]));
    }
    cfp_arr[layout.popcountIndex] = popcount;
}

std::string getMolIdFromCompactFPArray(const uint64_t* cfp_arr, int max_mol_id_size) {
    const char* bytes = reinterpret_cast<const char*>(cfp_arr);
    // At most max_mol_id_size + 1 bytes are read, the longest id plus its NUL. A negative size
    // reads nothing and gives an empty id; with no NUL in range, all limit bytes are kept.
    const size_t limit = max_mol_id_size >= 0 ? static_cast<size_t>(max_mol_id_size) + 1 : 0;
    const void* nul = std::memchr(bytes, '\0', limit);
    const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : limit;
    return std::string(bytes, length);
}

std::vector<uint64_t> getCompactFingerPrintArray(const std::string& bit_string) {
    checkBinaryText(bit_string);
    // Any length is taken: 100 characters give two words, the second holding the last 36 bits in
    // its low end, followed by the popcount word.
    const size_t chunks = (bit_string.size() + 63) / 64;
    std::vector<uint64_t> words(chunks + 1, 0);
    words[chunks] = textToWords(bit_string, words.data(), chunks);
    return words;
}

int bitwiseAndPopcount(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    if (a.size() != b.size()) return -1;
    if (a.size() % 8 != 0) return -1;
    // Two empty arrays pass both checks and give 0.
    if (a.empty()) return 0;
    uint64_t count = 0;
    for (size_t k = 0; k < a.size(); ++k) count += static_cast<uint64_t>(__builtin_popcountll(a[k] & b[k]));
    return static_cast<int>(count);
}

}  // namespace utils
