// TopHits: the bounded collection of a query's best hits (similarity descending, id ascending),
// the working threshold it hands to the scans, and its agreement with a full sort.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "search/topHits.h"

namespace {

// Two id words hold 16 bytes, so an id of up to 15 characters keeps at least one NUL after it;
// every id in this file is 15 characters or fewer.
constexpr size_t kIdWords = 2;

// The id words of a compact fingerprint holding id: its bytes, a NUL, zeros after it.
std::vector<uint64_t> idWords(const std::string& id) {
    // Zero-filling first makes every byte after the id's own bytes zero, which is the padding the
    // tie-breaking comparison sees.
    std::vector<uint64_t> words(kIdWords, 0);
    // The id must not exceed kIdWords * 8 bytes, because the copy writes id.size() bytes into the
    // two words.
    std::memcpy(words.data(), id.data(), id.size());
    return words;
}

using Offer = std::pair<float, std::string>;
using Expected = std::vector<std::tuple<std::string, float>>;

// One table row: the collection's limit, the offers made in order, and the exact (id, similarity)
// list take() must return.
struct TopHitsCase {
    const char* name;
    size_t limit;
    std::vector<Offer> offers;
    Expected expected;
};

// Lets googletest print a failing parameter by its case name instead of a byte dump of the struct.
void PrintTo(const TopHitsCase& c, std::ostream* os) { *os << c.name; }

class TopHitsTable : public ::testing::TestWithParam<TopHitsCase> {};

// Offers every score in the given order, then checks that take() returns the kept hits sorted by
// similarity descending and id ascending.
TEST_P(TopHitsTable, KeepsTheBestHitsTiesBySmallerId) {
    const TopHitsCase& c = GetParam();
    TopHits hits(c.limit, kIdWords);
    for (const Offer& offer : c.offers) hits.offer(offer.first, idWords(offer.second).data());
    EXPECT_EQ(hits.take(), c.expected);
    // take() hands the hits over and leaves the collection empty.
    EXPECT_EQ(hits.size(), 0u);
}

// In tie_with_smaller_id_enters, with limit 2, M 0.5 and B 0.6 fill the collection and M is the
// worst kept hit; C 0.5 ties with it, and C sorts before M, so C replaces M.
INSTANTIATE_TEST_SUITE_P(
    Cases, TopHitsTable,
    ::testing::Values(
        TopHitsCase{"limit_zero_keeps_nothing", 0, {{0.9f, "A"}}, {}},
        TopHitsCase{"fewer_than_limit_all_sorted", 5, {{0.5f, "B"}, {0.9f, "C"}, {0.7f, "A"}},
                    {{"C", 0.9f}, {"A", 0.7f}, {"B", 0.5f}}},
        TopHitsCase{"better_hit_pushes_out_worst", 2, {{0.5f, "A"}, {0.6f, "B"}, {0.7f, "C"}},
                    {{"C", 0.7f}, {"B", 0.6f}}},
        TopHitsCase{"worse_hit_is_refused", 2, {{0.5f, "A"}, {0.6f, "B"}, {0.4f, "C"}},
                    {{"B", 0.6f}, {"A", 0.5f}}},
        TopHitsCase{"tie_with_smaller_id_enters", 2, {{0.5f, "M"}, {0.6f, "B"}, {0.5f, "C"}},
                    {{"B", 0.6f}, {"C", 0.5f}}},
        TopHitsCase{"tie_with_larger_id_is_refused", 2, {{0.5f, "C"}, {0.6f, "B"}, {0.5f, "M"}},
                    {{"B", 0.6f}, {"C", 0.5f}}},
        TopHitsCase{"equal_scores_ordered_by_id", 3, {{1.0f, "Z9"}, {1.0f, "A"}, {1.0f, "Z1"}, {1.0f, "AB"}},
                    {{"A", 1.0f}, {"AB", 1.0f}, {"Z1", 1.0f}}},
        // "AB" < "ABC": the shorter id's NUL padding sorts before any character.
        TopHitsCase{"prefix_id_sorts_first", 1, {{0.3f, "ABC"}, {0.3f, "AB"}}, {{"AB", 0.3f}}},
        // Bytes compare unsigned, as std::string does: 0xE9 sorts after 'z'.
        TopHitsCase{"high_bytes_sort_last", 1, {{0.3f, "\xE9"}, {0.3f, "z"}}, {{"z", 0.3f}}},
        TopHitsCase{"zero_scores_are_hits", 2, {{0.0f, "B"}, {0.0f, "A"}, {0.0f, "C"}},
                    {{"A", 0.0f}, {"B", 0.0f}}},
        TopHitsCase{"fifteen_character_ids", 2,
                    {{0.8f, "ZZZZZZZZZZZZZZ2"}, {0.8f, "ZZZZZZZZZZZZZZ1"}, {0.8f, "ZZZZZZZZZZZZZZ3"}},
                    {{"ZZZZZZZZZZZZZZ1", 0.8f}, {"ZZZZZZZZZZZZZZ2", 0.8f}}}),
    [](const ::testing::TestParamInfo<TopHitsCase>& info) { return std::string(info.param.name); });

// One entry-score row: the limit, the scores offered, the threshold passed to entryScore and the
// value it must return.
struct EntryCase {
    const char* name;
    size_t limit;
    std::vector<float> scores;
    float threshold;
    float expected;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class TopHitsEntryScore : public ::testing::TestWithParam<EntryCase> {};

// From the cases, entryScore(threshold) is the threshold until the collection is full, and then
// the larger of the threshold and the worst kept score.
TEST_P(TopHitsEntryScore, IsTheWorstKeptScoreOnceFullOtherwiseTheThreshold) {
    const EntryCase& c = GetParam();
    TopHits hits(c.limit, kIdWords);
    int n = 0;
    // Ids M0, M1, … are all distinct, so only the scores decide what is kept.
    for (float score : c.scores) hits.offer(score, idWords("M" + std::to_string(n++)).data());
    EXPECT_EQ(hits.entryScore(c.threshold), c.expected);
}

// In full_then_raised, 0.7 pushes out 0.5, so the worst kept score becomes 0.7. In
// threshold_above_worst, the worst kept score is 0.5 but the threshold of 0.6 is larger and is
// returned.
INSTANTIATE_TEST_SUITE_P(Cases, TopHitsEntryScore,
                         ::testing::Values(EntryCase{"empty", 3, {}, 0.25f, 0.25f},
                                           EntryCase{"not_full", 3, {0.9f, 0.8f}, 0.25f, 0.25f},
                                           EntryCase{"full", 3, {0.9f, 0.8f, 0.5f}, 0.25f, 0.5f},
                                           EntryCase{"full_then_raised", 3, {0.9f, 0.8f, 0.5f, 0.7f}, 0.0f, 0.7f},
                                           EntryCase{"threshold_above_worst", 2, {0.9f, 0.5f}, 0.6f, 0.6f}),
                         [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// Random offers with many equal scores: the result must be the first `limit` of a full sort.
TEST(TopHitsRandom, AgreesWithAFullSortWhateverTheOfferOrder) {
    // A fixed seed makes every round reproducible when an assertion fails.
    std::mt19937 rng(20261215);
    for (size_t limit : {1u, 2u, 7u, 100u, 1000u}) {
        for (int round = 0; round < 20; ++round) {
            // n ranges from 0 to 599, so there are empty rounds, rounds with fewer offers than the
            // limit and rounds with many more.
            const int n = static_cast<int>(rng() % 600);
            std::vector<std::tuple<std::string, float>> all;
            TopHits hits(limit, kIdWords);
            for (int k = 0; k < n; ++k) {
                // Only the twelve values 0/11 through 11/11 occur, so most offers tie and the id
                // ordering is exercised heavily.
                const float score = static_cast<float>(rng() % 12) / 11.0f;  // few distinct values: many ties
                // The "_k" suffix makes every id unique. The longest id, such as "ID99999_599",
                // has 11 characters and fits the 15-character id region.
                std::string id = "ID" + std::to_string(rng() % 100000) + "_" + std::to_string(k);
                all.emplace_back(id, score);
                hits.offer(score, idWords(id).data());
            }
            // The reference order is similarity descending, then id ascending, the same order
            // take() must produce.
            std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
                if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
                return std::get<0>(a) < std::get<0>(b);
            });
            // Only the first limit entries of the full sort are expected.
            if (all.size() > limit) all.resize(limit);
            // ASSERT stops at the first mismatching round, so the message names its limit and
            // round.
            ASSERT_EQ(hits.take(), all) << "limit " << limit << ", round " << round;
        }
    }
}

// After reset(2), the earlier hit is gone and the collection fills only at the new limit of two.
TEST(TopHitsReset, StartsOverWithTheNewLimit) {
    TopHits hits(1, kIdWords);
    hits.offer(0.9f, idWords("A").data());
    EXPECT_TRUE(hits.full());
    hits.reset(2);
    EXPECT_EQ(hits.size(), 0u);
    EXPECT_FALSE(hits.full());
    hits.offer(0.1f, idWords("B").data());
    hits.offer(0.2f, idWords("C").data());
    EXPECT_EQ(hits.take(), (Expected{{"C", 0.2f}, {"B", 0.1f}}));
}

}  // namespace
