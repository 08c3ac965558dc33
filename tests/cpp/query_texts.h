// Queries written as '0'/'1' texts, turned into the fingerprint words the engine takes by the
// same rules as the module's text entry points (utils::fingerprintTextToWords).

#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/utils.h"
#include "search/searchEngine.h"
#include "shard/shardSearch.h"

namespace kelvaro_test {

// The texts as rows of `words` fingerprint words each.
inline std::vector<uint64_t> textRows(const std::vector<std::string>& texts, size_t words) {
    // Zero-filled rows of texts.size() × words words; text k is written starting at word k ×
    // words. For example, 3 texts of 16 words each fill words 0, 16 and 32 onward.
    std::vector<uint64_t> rows(texts.size() * words);
    for (size_t k = 0; k < texts.size(); ++k) utils::fingerprintTextToWords(texts[k], rows.data() + k * words, words);
    return rows;
}

// One query row of exactly engine.fingerprintWords() words, so row.size() equals the engine's
// fingerprint width.
inline SearchResults searchText(FPSearchEngine& engine, const std::string& text, float threshold, int limits,
                                std::atomic<float>* sharedFloor = nullptr) {
    const std::vector<uint64_t> row = textRows({text}, engine.fingerprintWords());
    return engine.search(row.data(), row.size(), threshold, limits, sharedFloor);
}

// Thresholds is passed through to batchSearch unchanged, so any threshold form batchSearch accepts
// works here.
template <typename Thresholds>
std::vector<SearchResults> batchSearchTexts(FPSearchEngine& engine, const std::vector<std::string>& texts,
                                            const Thresholds& thresholds, int limits) {
    const size_t words = engine.fingerprintWords();
    const std::vector<uint64_t> rows = textRows(texts, words);
    // QueryRows points into rows, which lives until batchSearch returns.
    return engine.batchSearch(QueryRows{rows.data(), texts.size(), words}, thresholds, limits);
}

inline std::unique_ptr<FPSearchEngine::Scan> startScanText(FPSearchEngine& engine, const std::string& text,
                                                           float threshold, int limits, SharedBest* best) {
    const std::vector<uint64_t> row = textRows({text}, engine.fingerprintWords());
    return engine.startScan(row.data(), row.size(), threshold, limits, best);
}

// Texts of fingerprints of `bits` bits.
inline std::vector<SearchResults> searchShardTexts(const std::vector<FPSearchEngine*>& engines,
                                                   const std::vector<std::string>& texts, size_t bits,
                                                   const std::vector<float>& thresholds, int limits, int threads) {
    // There is no engine here to ask for a width, so it comes from the bit count: 1024 bits give
    // 16 words and 2048 give 32.
    const size_t words = bits / 64;
    const std::vector<uint64_t> rows = textRows(texts, words);
    // Every text is encoded with the same width, and searchShards receives that width together
    // with the text count.
    return searchShards(engines, QueryRows{rows.data(), texts.size(), words}, thresholds, limits, threads);
}

}  // namespace kelvaro_test
