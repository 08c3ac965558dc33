// Fingerprint primitives: bit-string parsing, molecule id packing, the popcount
// helpers and the two small record/clock helpers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/lib.h"
#include "common/popcnt.h"
#include "common/utils.h"

#if defined(__SANITIZE_ADDRESS__)
// Part of the sanitizer runtime's allocator interface; GCC does not ship its header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

// kSentinel pre-fills output arrays so a test can tell written words from untouched ones.
constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr uint64_t kSentinel = 0xA5A5A5A5A5A5A5A5ULL;

// Layout of the default store: 15-character ids (2 id words), 1024-bit fingerprints.
constexpr int kIdWords = 2;
// 16 words of 64 bits give the 1024-bit fingerprint.
constexpr int kFpWords = 16;
// A compact fingerprint is 2 id words, then 16 fingerprint words, then one popcount word, for 19
// words in all.
constexpr int kTotalWords = kIdWords + kFpWords + 1;

// Reference conversion written bit by bit: in a chunk of L characters (L = 64 except
// maybe the last), character j sets bit L - 1 - j of the chunk's word.
std::vector<uint64_t> referenceWords(const std::string& bits) {
    // The word count rounds up: 65 characters need 2 words, and an empty text needs none.
    std::vector<uint64_t> words((bits.size() + 63) / 64, 0);
    for (size_t start = 0, k = 0; start < bits.size(); start += 64, ++k) {
        // Only the last chunk can be shorter than 64, and its bits are right-aligned, so "101"
        // gives the value 5.
        const size_t len = std::min<size_t>(64, bits.size() - start);
        for (size_t j = 0; j < len; ++j)
            if (bits[start + j] == '1') words[k] |= uint64_t{1} << (len - 1 - j);
    }
    return words;
}

// The expected popcount is the number of '1' characters in the text.
uint64_t countOnes(const std::string& bits) {
    uint64_t n = 0;
    for (char c : bits) n += c == '1';
    return n;
}

// Ones have a probability of 0.3, so the words mix set and clear bits instead of being all ones or
// all zeros.
std::string randomBits(std::mt19937_64& rng, size_t length) {
    std::bernoulli_distribution coin(0.3);
    std::string bits(length, '0');
    for (auto& c : bits) c = coin(rng) ? '1' : '0';
    return bits;
}

// Byte j of the id region of a compact fingerprint.
unsigned char idByte(const uint64_t* cfp, size_t j) { return reinterpret_cast<const unsigned char*>(cfp)[j]; }

// ones(n) is n '1' characters.
std::string ones(size_t n) { return std::string(n, '1'); }

// The full-length text (fpWords * 64 characters) of the words a shorter text stands for: its short
// last chunk right-aligned in its word, zeros after it. Store-bound parsing refuses other lengths.
std::string fullText(const std::string& bits, size_t fpWords) {
    // For "101" with 16 words, the tail is 3, so the text becomes 61 zeros then "101", which is
    // the same word value 5. It is then padded with zeros to 1024 characters.
    const size_t tail = bits.size() % 64;
    std::string text = bits.substr(0, bits.size() - tail);
    if (tail != 0) text += std::string(64 - tail, '0') + bits.substr(bits.size() - tail);
    return text + std::string(fpWords * 64 - text.size(), '0');
}

// ------------------------------------------------------------------ known conversions

struct KnownConversion {
    // One known text with its expected leading words and popcount; the same row is checked against
    // three conversion functions.
    const char* name;
    std::string bits;
    std::vector<uint64_t> words;  // leading fingerprint words; the rest must be zero
    uint64_t popcount;
};

// gtest prints a failing parameter through this operator, so the case name is shown.
std::ostream& operator<<(std::ostream& os, const KnownConversion& c) { return os << c.name; }

class KnownConversionTest : public ::testing::TestWithParam<KnownConversion> {};

// The full-length text is converted into a sentinel-filled record. Every fingerprint word must
// then hold the expected value and the last word the popcount.
TEST_P(KnownConversionTest, BitStrToCompactFPArrayFillsWordsAndPopcount) {
    const KnownConversion& c = GetParam();
    // The sentinel fill proves that the unused trailing fingerprint words are written as zero
    // rather than left alone.
    std::vector<uint64_t> cfp(kTotalWords, kSentinel);
    utils::BitStrToCompactFPArray(fullText(c.bits, kFpWords), "m1", cfp.data(), kIdWords, kTotalWords);
    for (int k = 0; k < kFpWords; ++k) {
        const uint64_t expected = k < static_cast<int>(c.words.size()) ? c.words[k] : 0;
        EXPECT_EQ(cfp[kIdWords + k], expected) << "fingerprint word " << k;
    }
    EXPECT_EQ(cfp[kTotalWords - 1], c.popcount);
}

// fingerprintTextToWords fills only the fingerprint words and returns the popcount instead of
// storing it.
TEST_P(KnownConversionTest, FingerprintTextToWordsFillsWordsAndCountsBits) {
    const KnownConversion& c = GetParam();
    std::vector<uint64_t> words(kFpWords, kSentinel);
    EXPECT_EQ(utils::fingerprintTextToWords(fullText(c.bits, kFpWords), words.data(), kFpWords), c.popcount);
    for (int k = 0; k < kFpWords; ++k) {
        const uint64_t expected = k < static_cast<int>(c.words.size()) ? c.words[k] : 0;
        EXPECT_EQ(words[k], expected) << "fingerprint word " << k;
    }
}

// getCompactFingerPrintArray takes the short text itself and returns ceil(length/64) words plus
// the popcount. For the empty text that is just {0}.
TEST_P(KnownConversionTest, GetCompactFingerPrintArrayAppendsPopcountWord) {
    const KnownConversion& c = GetParam();
    std::vector<uint64_t> expected = c.words;
    expected.push_back(c.popcount);
    EXPECT_EQ(utils::getCompactFingerPrintArray(c.bits), expected);
}

// In seventy_ones, 64 ones fill the first word, and the remaining 6 ones are right-aligned in the
// second word, giving 63.
INSTANTIATE_TEST_SUITE_P(
    Utils, KnownConversionTest,
    ::testing::Values(KnownConversion{"empty", "", {}, 0},
                      KnownConversion{"msb_only", "1" + std::string(63, '0'), {uint64_t{1} << 63}, 1},
                      KnownConversion{"lsb_only", std::string(63, '0') + "1", {1}, 1},
                      KnownConversion{"short_chunk_right_aligned", "101", {5}, 2},
                      KnownConversion{"full_word", ones(64), {kAllOnes}, 64},
                      KnownConversion{"one_bit_into_second_word", ones(65), {kAllOnes, 1}, 65},
                      KnownConversion{"seventy_ones", ones(70), {kAllOnes, 63}, 70},
                      KnownConversion{"second_word_msb",
                                      std::string(64, '0') + "1" + std::string(63, '0'),
                                      {0, uint64_t{1} << 63},
                                      1},
                      KnownConversion{"all_1024_bits", ones(1024), std::vector<uint64_t>(16, kAllOnes), 1024}),
    [](const ::testing::TestParamInfo<KnownConversion>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ random conversions

TEST(BitStrToCompactFPArray, MatchesReferenceForRandomStringsOfEveryLength) {
    // Lengths go up one at a time from 0 to 130, which covers every short chunk near the first two
    // word boundaries. After that they go up in steps of 37, to 167, 204 and so on up to 1018.
    std::mt19937_64 rng(20240611);
    for (size_t length = 0; length <= kFpWords * 64; length += (length < 130 ? 1 : 37)) {
        const std::string bits = randomBits(rng, length);
        const std::vector<uint64_t> ref = referenceWords(bits);
        std::vector<uint64_t> cfp(kTotalWords, kSentinel);
        // The record is built from the text padded to 1024 characters, because store-bound parsing
        // accepts only that length.
        utils::BitStrToCompactFPArray(fullText(bits, kFpWords), "x", cfp.data(), kIdWords, kTotalWords);
        for (int k = 0; k < kFpWords; ++k) {
            const uint64_t expected = k < static_cast<int>(ref.size()) ? ref[k] : 0;
            ASSERT_EQ(cfp[kIdWords + k], expected) << "length " << length << ", word " << k;
        }
        ASSERT_EQ(cfp[kTotalWords - 1], countOnes(bits)) << "length " << length;

        std::vector<uint64_t> expected = ref;
        expected.push_back(countOnes(bits));
        // The unpadded text goes to getCompactFingerPrintArray, which sizes its result from the
        // text's length.
        ASSERT_EQ(utils::getCompactFingerPrintArray(bits), expected) << "length " << length;
    }
}

// The id "abcde" fills bytes 0 to 4, and bytes 5 to 15 must be zero. The three ones become the
// word 7 with a popcount of 3.
TEST(BitStrToCompactFPArray, WritesIdBytesThenNulAndZeros) {
    std::vector<uint64_t> cfp(kTotalWords, kSentinel);
    utils::BitStrToCompactFPArray(fullText(ones(3), kFpWords), "abcde", cfp.data(), kIdWords, kTotalWords);
    EXPECT_EQ(std::memcmp(cfp.data(), "abcde", 5), 0);
    for (size_t j = 5; j < kIdWords * 8; ++j) EXPECT_EQ(idByte(cfp.data(), j), 0) << "id byte " << j;
    EXPECT_EQ(cfp[kIdWords], 7u);
    EXPECT_EQ(cfp[kTotalWords - 1], 3u);
}

TEST(BitStrToCompactFPArray, OtherLayoutsPlaceWordsAfterTheirIdRegion) {
    // 63-character ids (8 id words) and 2048-bit fingerprints (32 words).
    constexpr int idWords = 8, fpWords = 32, total = idWords + fpWords + 1;
    // A fixed seed makes the random 2048-bit text reproducible.
    std::mt19937_64 rng(7);
    const std::string bits = randomBits(rng, fpWords * 64);
    const std::string id(63, 'Z');
    std::vector<uint64_t> cfp(total, kSentinel);
    // The text is already exactly 32 × 64 characters, so it needs no padding.
    utils::BitStrToCompactFPArray(bits, id, cfp.data(), idWords, total);
    const std::vector<uint64_t> ref = referenceWords(bits);
    EXPECT_EQ(std::vector<uint64_t>(cfp.begin() + idWords, cfp.end() - 1), ref);
    EXPECT_EQ(cfp[total - 1], countOnes(bits));
    // Reading with a maximum of 63 characters gets back the whole 63-character id from the 64-byte
    // id region.
    EXPECT_EQ(utils::getMolIdFromCompactFPArray(cfp.data(), 63), id);
}

// ------------------------------------------------------------------ malformed text

struct BadText {
    // A text that every parser must refuse; the name labels the case.
    const char* name;
    std::string bits;
};

std::ostream& operator<<(std::ostream& os, const BadText& c) { return os << c.name; }

class MalformedBitStringTest : public ::testing::TestWithParam<BadText> {};

// A bad character must throw std::invalid_argument with the message "stoull", and no word of the
// record may change, so there is no partial write before the error.
TEST_P(MalformedBitStringTest, BitStrToCompactFPArrayThrowsStoullAndWritesNothing) {
    std::vector<uint64_t> cfp(kTotalWords, kSentinel);
    try {
        utils::BitStrToCompactFPArray(GetParam().bits, "m1", cfp.data(), kIdWords, kTotalWords);
        FAIL() << "no exception for " << GetParam().name;
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "stoull");
    }
    // The array still holding only sentinels shows that the conversion wrote nothing before
    // throwing.
    EXPECT_EQ(cfp, std::vector<uint64_t>(kTotalWords, kSentinel));
}

TEST_P(MalformedBitStringTest, FingerprintTextToWordsThrowsStoullAndWritesNothing) {
    std::vector<uint64_t> words(kFpWords, kSentinel);
    try {
        utils::fingerprintTextToWords(GetParam().bits, words.data(), kFpWords);
        FAIL() << "no exception for " << GetParam().name;
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "stoull");
    }
    // Here too, the words are untouched after the failure.
    EXPECT_EQ(words, std::vector<uint64_t>(kFpWords, kSentinel));
}

// getCompactFingerPrintArray has no output array, so only the exception and its message are
// checked.
TEST_P(MalformedBitStringTest, GetCompactFingerPrintArrayThrowsStoull) {
    try {
        utils::getCompactFingerPrintArray(GetParam().bits);
        FAIL() << "no exception for " << GetParam().name;
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "stoull");
    }
}

// Most of these texts also have the wrong length, yet the expected message is "stoull", so a bad
// character is reported before any length mismatch. bad_char_as_last_of_1024 has the right length
// and fails only on its last character.
INSTANTIATE_TEST_SUITE_P(
    Utils, MalformedBitStringTest,
    ::testing::Values(BadText{"leading_blank", " 101"}, BadText{"leading_tab", "\t0"},
                      BadText{"plus_sign", "+101"}, BadText{"minus_sign", "-1"},
                      BadText{"letter_first", "a0101"}, BadText{"digit_two", "0120"},
                      BadText{"letter_after_digits", "0101x110"}, BadText{"inner_blank", "10 01"},
                      BadText{"trailing_newline", "1010\n"}, BadText{"nul_byte", std::string("10\0" "1", 4)},
                      BadText{"bad_char_in_second_chunk", ones(64) + "1z"},
                      BadText{"bad_char_as_last_of_1024", std::string(1023, '0') + "b"},
                      BadText{"non_ascii", "1\xc3\xa9"}),
    [](const ::testing::TestParamInfo<BadText>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ text longer than the fingerprint

struct LengthCase {
    // One layout (id words and total words), a text length, and whether that length is accepted.
    int idWords;
    int totalWords;
    size_t bits;
    bool fits;
};

std::ostream& operator<<(std::ostream& os, const LengthCase& c) {
    return os << c.idWords << "/" << c.totalWords << "/" << c.bits;
}

class BitStringLengthTest : public ::testing::TestWithParam<LengthCase> {};

// A text of all ones is accepted only when its length equals the fingerprint words × 64. For
// example, 2 id words and 19 total words leave 16 fingerprint words, which is 1024 bits.
TEST_P(BitStringLengthTest, AcceptsExactlyTheFingerprintBits) {
    const LengthCase& c = GetParam();
    std::vector<uint64_t> cfp(c.totalWords, kSentinel);
    const std::string bits = ones(c.bits);
    if (c.fits) {
        utils::BitStrToCompactFPArray(bits, "a", cfp.data(), c.idWords, c.totalWords);
        // With all ones, the popcount word equals the text length.
        EXPECT_EQ(cfp[c.totalWords - 1], c.bits);
    } else {
        EXPECT_THROW(utils::BitStrToCompactFPArray(bits, "a", cfp.data(), c.idWords, c.totalWords),
                     std::invalid_argument);
        EXPECT_EQ(cfp, std::vector<uint64_t>(c.totalWords, kSentinel));
    }
    // The text rules are the same without a compact fingerprint around the words.
    const size_t fpWords = static_cast<size_t>(c.totalWords - c.idWords - 1);
    std::vector<uint64_t> words(fpWords, kSentinel);
    if (c.fits) {
        EXPECT_EQ(utils::fingerprintTextToWords(bits, words.data(), fpWords), c.bits);
    } else {
        try {
            utils::fingerprintTextToWords(bits, words.data(), fpWords);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            // A wrong length throws a message that states both the text's bit count and the
            // store's bit count.
            EXPECT_EQ(std::string(e.what()), "fingerprint of " + std::to_string(c.bits) + " bits does not match the " +
                                                 std::to_string(fpWords * 64) + " bits of this store's fingerprints");
        }
        EXPECT_EQ(words, std::vector<uint64_t>(fpWords, kSentinel));
    }
}

// A compact fingerprint made from words equals the one made from the text of the same bits.
TEST(WordsToCompactFPArray, EqualsTheRecordOfTheSameBitsAsText) {
    std::mt19937_64 rng(31);
    // forSizes(15, 1024) is compared against 19-word arrays built by hand, so it describes the
    // same 2 + 16 + 1 layout.
    const FingerprintLayout layout = FingerprintLayout::forSizes(15, kFpWords * 64);
    for (int round = 0; round < 50; ++round) {
        const std::string bits = randomBits(rng, kFpWords * 64);
        const std::vector<uint64_t> words = referenceWords(bits);
        // fromWords starts as zeros and fromText as sentinels, so equality shows that both paths
        // wrote every one of the 19 words.
        std::vector<uint64_t> fromText(kTotalWords, kSentinel), fromWords(kTotalWords, 0);
        utils::BitStrToCompactFPArray(bits, "id" + std::to_string(round), fromText.data(), layout);
        utils::wordsToCompactFPArray(words.data(), "id" + std::to_string(round), fromWords.data(), layout);
        ASSERT_EQ(fromWords, fromText) << "round " << round;
    }
    std::vector<uint64_t> record(kTotalWords, kSentinel);
    // A 16-character id exceeds the 15-character layout, so wordsToCompactFPArray throws.
    EXPECT_THROW(utils::wordsToCompactFPArray(std::vector<uint64_t>(kFpWords, 1).data(), std::string(16, 'x'),
                                              record.data(), layout),
                 std::invalid_argument);
    EXPECT_EQ(record, std::vector<uint64_t>(kTotalWords, kSentinel)) << "a refused id writes nothing";
}

// Shorter texts such as 1023, 960 or 0 bits are refused as well as longer ones. {1, 2, 0, true} is
// the layout with no fingerprint words, where only the empty text fits.
INSTANTIATE_TEST_SUITE_P(Utils, BitStringLengthTest,
                         ::testing::Values(LengthCase{2, 19, 1024, true}, LengthCase{2, 19, 1025, false},
                                           LengthCase{2, 19, 1088, false}, LengthCase{2, 19, 2048, false},
                                           LengthCase{2, 19, 1023, false}, LengthCase{2, 19, 960, false},
                                           LengthCase{2, 19, 0, false}, LengthCase{1, 4, 128, true},
                                           LengthCase{1, 4, 129, false}, LengthCase{1, 4, 127, false},
                                           LengthCase{1, 3, 64, true}, LengthCase{1, 3, 1, false},
                                           LengthCase{1, 3, 65, false}, LengthCase{1, 2, 0, true},
                                           LengthCase{1, 2, 1, false}),
                         [](const ::testing::TestParamInfo<LengthCase>& info) {
                             const LengthCase& c = info.param;
                             return "ids" + std::to_string(c.idWords) + "_total" + std::to_string(c.totalWords) +
                                    "_bits" + std::to_string(c.bits);
                         });

// ------------------------------------------------------------------ molecule ids

struct IdCase {
    // An id, the id words to fit it into, and whether it should fit.
    std::string id;
    int idWords;
    bool fits;
};

std::ostream& operator<<(std::ostream& os, const IdCase& c) {
    return os << c.id.size() << "-character id in " << c.idWords << " id words";
}

class MolIdFitTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(MolIdFitTest, RoundTripsOrRejectsNamingTheId) {
    const IdCase& c = GetParam();
    // The total is the id words plus one fingerprint word and the popcount word.
    const int total = c.idWords + 2;  // one fingerprint word and the popcount word
    std::vector<uint64_t> cfp(total, kSentinel);
    if (c.fits) {
        EXPECT_NO_THROW(utils::checkMolIdFits(c.id, c.idWords));
        // fullText("1", 1) is 63 zeros then a one, exactly the single fingerprint word this layout
        // holds.
        utils::BitStrToCompactFPArray(fullText("1", 1), c.id, cfp.data(), c.idWords, total);
        // Reading at most idWords × 8 − 1 characters leaves room for the NUL that ends a
        // full-length id.
        EXPECT_EQ(utils::getMolIdFromCompactFPArray(cfp.data(), c.idWords * 8 - 1), c.id);
        for (size_t j = c.id.size(); j < static_cast<size_t>(c.idWords) * 8; ++j)
            EXPECT_EQ(idByte(cfp.data(), j), 0) << "id byte " << j;
        return;
    }
    // The rejection must happen both through checkMolIdFits directly and inside the conversion,
    // and each message must contain the id.
    for (int viaConversion = 0; viaConversion < 2; ++viaConversion) {
        try {
            if (viaConversion)
                utils::BitStrToCompactFPArray(fullText("1", 1), c.id, cfp.data(), c.idWords, total);
            else
                utils::checkMolIdFits(c.id, c.idWords);
            ADD_FAILURE() << "no exception (via conversion: " << viaConversion << ")";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.id), std::string::npos) << e.what();
        }
    }
    // Neither rejection path may write any word of the record.
    EXPECT_EQ(cfp, std::vector<uint64_t>(total, kSentinel));
}

// The region holds idWords × 8 − 1 characters: 15 in 2 words, 7 in 1 word, and 63 in 8 words. One
// character more is refused in each case.
INSTANTIATE_TEST_SUITE_P(Utils, MolIdFitTest,
                         ::testing::Values(IdCase{"", 2, true}, IdCase{"_", 2, true},
                                           IdCase{"CHEMBL25", 2, true}, IdCase{std::string(15, 'q'), 2, true},
                                           IdCase{std::string(16, 'q'), 2, false},
                                           IdCase{std::string(40, 'r'), 2, false},
                                           IdCase{std::string(7, 's'), 1, true},
                                           IdCase{std::string(8, 's'), 1, false},
                                           IdCase{std::string(63, 't'), 8, true},
                                           IdCase{std::string(64, 't'), 8, false},
                                           // a larger id region does not lift the 63-character record limit
                                           IdCase{std::string(63, 'u'), 9, true},
                                           IdCase{std::string(64, 'u'), 9, false}),
                         [](const ::testing::TestParamInfo<IdCase>& info) {
                             return "chars" + std::to_string(info.param.id.size()) + "_idwords" +
                                    std::to_string(info.param.idWords);
                         });

// Raw bytes placed at the start of an otherwise zero array, the read limit, and the id expected
// back.
struct RawIdCase {
    const char* name;
    std::vector<unsigned char> bytes;  // start of the array; the rest is zero
    int maxChars;
    std::string expected;
};

std::ostream& operator<<(std::ostream& os, const RawIdCase& c) { return os << c.name; }

class MolIdReadTest : public ::testing::TestWithParam<RawIdCase> {};

// The id is read up to the first NUL, but never more than maxChars + 1 bytes, so a region with no
// NUL yields maxChars + 1 characters.
TEST_P(MolIdReadTest, ReadsBytesBeforeFirstNulWithinMaxPlusOne) {
    const RawIdCase& c = GetParam();
    // Eight words give 64 zeroed bytes, enough for the longest 40-byte run plus zero padding.
    std::vector<uint64_t> cfp(8, 0);
    std::memcpy(cfp.data(), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(utils::getMolIdFromCompactFPArray(cfp.data(), c.maxChars), c.expected);
}

// The bytes cycle through 26 letters starting at 'A', so every byte is non-NUL.
std::vector<unsigned char> byteRun(size_t n, unsigned char first = 'A') {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i % 26);
    return v;
}

// textRun gives the same bytes as a string, for the expected id.
std::string textRun(size_t n) {
    const auto v = byteRun(n);
    return std::string(v.begin(), v.end());
}

// In max_not_multiple_of_8, a limit of 20 reads 21 bytes, which is not a whole number of words. In
// nul_right_after_window, the NUL at byte 21 lies outside the window and does not shorten the
// result.
INSTANTIATE_TEST_SUITE_P(
    Utils, MolIdReadTest,
    ::testing::Values(RawIdCase{"query_id", {'_', 0}, 15, "_"}, RawIdCase{"empty", {0, 'x'}, 15, ""},
                      RawIdCase{"stops_at_first_nul", {'a', 'b', 0, 'c', 'd'}, 15, "ab"},
                      // no NUL among the first max + 1 bytes: exactly those bytes
                      RawIdCase{"full_region_no_nul", byteRun(16), 15, textRun(16)},
                      RawIdCase{"longer_run_cut_at_max_plus_one", byteRun(40), 15, textRun(16)},
                      RawIdCase{"max_not_multiple_of_8", byteRun(30), 20, textRun(21)},
                      RawIdCase{"nul_right_after_window", [] {
                                    auto v = byteRun(21);
                                    v.push_back(0);
                                    return v;
                                }(),
                                20, textRun(21)}),
    [](const ::testing::TestParamInfo<RawIdCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ bitwiseAndPopcount

struct AndCountCase {
    // Two word arrays and the expected count, or -1 where the lengths are refused.
    const char* name;
    std::vector<uint64_t> a;
    std::vector<uint64_t> b;
    int expected;
};

std::ostream& operator<<(std::ostream& os, const AndCountCase& c) { return os << c.name; }

class BitwiseAndPopcountTest : public ::testing::TestWithParam<AndCountCase> {};

// Calling with the arguments in both orders checks that the count, and the refusal, are symmetric.
TEST_P(BitwiseAndPopcountTest, CountsCommonBitsOrRefusesLengths) {
    const AndCountCase& c = GetParam();
    EXPECT_EQ(utils::bitwiseAndPopcount(c.a, c.b), c.expected);
    EXPECT_EQ(utils::bitwiseAndPopcount(c.b, c.a), c.expected);
}

// In the table, equal lengths of 0, 8 and 16 are counted. Unequal lengths, 17-word arrays and
// 4-word arrays return -1.
INSTANTIATE_TEST_SUITE_P(
    Utils, BitwiseAndPopcountTest,
    ::testing::Values(
        AndCountCase{"eight_full_words", std::vector<uint64_t>(8, kAllOnes), std::vector<uint64_t>(8, kAllOnes), 512},
        AndCountCase{"empty", {}, {}, 0},
        AndCountCase{"sixteen_vs_seventeen", std::vector<uint64_t>(16, 1), std::vector<uint64_t>(17, 1), -1},
        AndCountCase{"seventeen_each", std::vector<uint64_t>(17, 1), std::vector<uint64_t>(17, 1), -1},
        AndCountCase{"eight_vs_empty", std::vector<uint64_t>(8, 1), {}, -1},
        AndCountCase{"four_each", std::vector<uint64_t>(4, 1), std::vector<uint64_t>(4, 1), -1},
        AndCountCase{"disjoint", std::vector<uint64_t>(8, 0xAAAAAAAAAAAAAAAAULL),
                     std::vector<uint64_t>(8, 0x5555555555555555ULL), 0},
        AndCountCase{"one_common_bit_per_word", std::vector<uint64_t>(16, 0x8000000000000001ULL),
                     std::vector<uint64_t>(16, 0x0000000000000001ULL), 16}),
    [](const ::testing::TestParamInfo<AndCountCase>& info) { return std::string(info.param.name); });

TEST(BitwiseAndPopcount, CountsPositionsSetInBothTexts) {
    // Two 1024-bit texts: the 17-word arrays (popcount word included) are refused,
    // their 16 fingerprint words give the number of positions that are '1' in both.
    std::mt19937_64 rng(99);
    for (int round = 0; round < 20; ++round) {
        const std::string x = randomBits(rng, 1024), y = randomBits(rng, 1024);
        // A 1024-bit text gives 16 words plus the popcount word, which is the 17-word length
        // refused above.
        std::vector<uint64_t> a = utils::getCompactFingerPrintArray(x), b = utils::getCompactFingerPrintArray(y);
        ASSERT_EQ(a.size(), 17u);
        EXPECT_EQ(utils::bitwiseAndPopcount(a, b), -1);
        // Dropping the popcount word leaves the 16 fingerprint words, a length that is accepted.
        a.pop_back();
        b.pop_back();
        int common = 0;
        // The expected count is the number of positions that are '1' in both texts.
        for (size_t i = 0; i < x.size(); ++i) common += x[i] == '1' && y[i] == '1';
        EXPECT_EQ(utils::bitwiseAndPopcount(a, b), common);
    }
}

// ------------------------------------------------------------------ inline kernel

uint64_t naiveAndCount(const uint64_t* a, const uint64_t* b, size_t n) {
    // The reference tests each of the 64 bit positions of every word pair.
    uint64_t count = 0;
    for (size_t k = 0; k < n; ++k)
        for (int bit = 0; bit < 64; ++bit) count += ((a[k] >> bit) & 1) & ((b[k] >> bit) & 1);
    return count;
}

TEST(BitwiseAndPopcountKernel, MatchesPerBitLoopForLengthsZeroToForty) {
    // Lengths 0 through 40 cover both short arrays and any multi-word stride inside the kernel.
    std::mt19937_64 rng(12345);
    for (size_t n = 0; n <= 40; ++n) {
        for (int round = 0; round < 5; ++round) {
            // Offset start inside a larger buffer, as the fingerprint words of a compact fingerprint are.
            std::vector<uint64_t> a(n + 3), b(n + 3);
            // Random words fill the whole buffer, including the two leading words and one trailing
            // word outside the counted range.
            for (auto& w : a) w = rng();
            // In round 0, b is all ones, so the count is just the popcount of a's slice.
            for (auto& w : b) w = round == 0 ? kAllOnes : rng();
            // Starting two words in, as the fingerprint words of a record do, means the kernel
            // must not assume its pointer starts a buffer.
            const uint64_t expected = naiveAndCount(a.data() + 2, b.data() + 2, n);
            // The kernel's result must equal the bit-by-bit count over the same offset slice.
            ASSERT_EQ(bitwise_and_popcount(a.data() + 2, b.data() + 2, n), expected) << "n=" << n;
        }
    }
}

TEST(BitwiseAndPopcountKernel, FullWordsGiveSixtyFourPerWord) {
    // An array ANDed with itself counts every bit: 64 per word.
    for (size_t n : {1u, 7u, 8u, 9u, 16u, 32u}) {
        // Lengths 7, 8 and 9 surround a multiple of 8, and 1, 16 and 32 cover single-word and
        // larger arrays.
        std::vector<uint64_t> a(n, kAllOnes);
        EXPECT_EQ(bitwise_and_popcount(a.data(), a.data(), n), 64 * n) << "n=" << n;
    }
}

// ------------------------------------------------------------------ record release and clock

size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer, heap accounting comes from the sanitizer's allocator.
    return __sanitizer_get_current_allocated_bytes();
#else
    // uordblks counts bytes in use from the main heap and hblkhd counts bytes in mmapped blocks,
    // so the sum covers allocations large enough to be served by mmap.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Freeing the record must release both buffers and leave every field, including the pointers,
// exactly as it was.
TEST(FreeDtInnerClustersFingerprints, ReleasesBothBuffersAndLeavesRecordAlone) {
    // 1 MiB and 2 MiB are large enough that their release clearly shows in the allocator totals.
    constexpr size_t kClusterBytes = 1 << 20, kMemberBytes = 2 << 20;
    utils::dt_inner_clusters_fingerprints record;
    record.popCount = 42;
    record.num_clusters = 3;
    record.num_fps = 9;
    record.clusterFp = static_cast<uint64_t*>(malloc(kClusterBytes));
    record.fp = static_cast<uint64_t*>(malloc(kMemberBytes));
    ASSERT_NE(record.clusterFp, nullptr);
    ASSERT_NE(record.fp, nullptr);
    // Touching every byte commits the pages, so the buffers are really in use before they are
    // freed.
    std::memset(record.clusterFp, 1, kClusterBytes);
    std::memset(record.fp, 2, kMemberBytes);
    // The pointer values are kept so the test can confirm that the free leaves the fields
    // unchanged.
    uint64_t* const clusterFp = record.clusterFp;
    uint64_t* const fp = record.fp;

    const size_t before = allocatedBytes();
    utils::free_dt_inner_clusters_fingerprints(record);
    const size_t after = allocatedBytes();

    // The drop in allocated bytes must be at least the 3 MiB held by the two buffers.
    EXPECT_GE(before - after, kClusterBytes + kMemberBytes);
    EXPECT_EQ(record.popCount, 42);
    EXPECT_EQ(record.num_clusters, 3u);
    EXPECT_EQ(record.num_fps, 9u);
    EXPECT_EQ(record.clusterFp, clusterFp);
    EXPECT_EQ(record.fp, fp);
}

TEST(FreeDtInnerClustersFingerprints, AcceptsNullBuffers) {
    constexpr size_t kBytes = 1 << 20;
    // Case 0 has no buffers, case 1 has only clusterFp, and case 2 has only fp.
    for (int which = 0; which < 3; ++which) {
        // A default-constructed record is expected to have both pointers null, as the checks at
        // the end of the loop require.
        utils::dt_inner_clusters_fingerprints record;
        record.popCount = 1;
        if (which == 1) record.clusterFp = static_cast<uint64_t*>(malloc(kBytes));
        if (which == 2) record.fp = static_cast<uint64_t*>(malloc(kBytes));
        const size_t before = allocatedBytes();
        utils::free_dt_inner_clusters_fingerprints(record);
        const size_t after = allocatedBytes();
        // With nothing allocated in case 0, there is no drop to check, only that the call
        // completes.
        if (which != 0) {
            EXPECT_GE(before - after, kBytes) << "case " << which;
        }
        // After the free, the pointer fields are still exactly as they were set up for each case.
        EXPECT_EQ(record.clusterFp == nullptr, which != 1);
        EXPECT_EQ(record.fp == nullptr, which != 2);
    }
}

TEST(GetPosixClockTime, IsMonotonicMillisecondsOfTheSteadyClock) {
    // The result is compared with the steady clock in milliseconds since its epoch.
    const double first = utils::get_posix_clock_time();
    const double steadyMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // The value must be strictly positive.
    EXPECT_GT(first, 0.0);
    // Same clock, same unit: the two readings are taken microseconds apart.
    EXPECT_NEAR(first, steadyMs, 1000.0);

    double previous = first;
    // A thousand consecutive readings must never go backwards.
    for (int i = 0; i < 1000; ++i) {
        const double now = utils::get_posix_clock_time();
        ASSERT_GE(now, previous);
        previous = now;
    }
    // After sleeping 20 ms, at least 19.9 ms must have passed, with the small allowance covering
    // floating-point rounding.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(utils::get_posix_clock_time() - first, 19.9);
}

}  // namespace
