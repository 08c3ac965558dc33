#pragma once
// Searching several stores as one collection, as the shards of a sharded database are: every
// shard searched for each query and the hits merged as one store holding every molecule would
// return them.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/searchEngine.h"

/// The search of one shard failed; what() says why, shard() which one (its position).
class ShardFailure : public std::runtime_error {
  public:
    ShardFailure(size_t shard, const std::string& message) : std::runtime_error(message), _shard(shard) {}
    size_t shard() const { return _shard; }

  private:
    size_t _shard;
};

/// How searchShards takes the stores, where the default does not suit.
struct ShardSearchOptions {
    /// Per store, the molecules its search leaves out (null: none); empty: none in any store.
    /// They are never returned and never count toward the k-th best that later stores start from,
    /// so the hits are those of one store holding the stores' other molecules.
    std::vector<const ExcludedIds*> excluded;
    /// The stores one after the other in the order given, by one thread per slice of the queries,
    /// each slice through each store's batch search from the floors the earlier stores left, and
    /// stores of at most plainScanMembers() members scanned plainly (StoreSearchOptions): for a
    /// large store followed by small ones (a library's base and its segments), whose floor the
    /// large one sets. Never one query's stores shared between threads, nor taken in steps together.
    bool inOrder = false;
};

/// Hits of each query row over the stores of `engines` taken together: those with similarity at least
/// thresholds[q], best first, ties by id, at most `limits` per query, exactly as one store holding
/// every molecule would return them. The stores hold disjoint sets of ids.
///
/// A k-best search asks each store after the first only for the molecules that reach the k-th
/// best similarity already found; stores searched in steps (mode "memory-stepped") go through
/// their passes together instead, sharing the best similarities found so far.
/// Up to `threads` threads share the work (the calling thread is one): the stores of a single
/// query, or slices of a batch. Stores searched from the file are searched one after the other,
/// by the calling thread, since their reads all go through HDF5.
///
/// Every store and every query of one call is searched with the one coefficient `similarity`: the
/// merge compares similarities, which only makes sense within one coefficient.
///
/// Throws std::invalid_argument for arguments that are wrong for every store, and ShardFailure
/// when the search of one store fails (the first failing store when several do).
std::vector<SearchResults> searchShards(const std::vector<FPSearchEngine*>& engines, const QueryRows& queries,
                                        const std::vector<float>& thresholds, int limits, int threads,
                                        const Similarity& similarity = Similarity());
/// As above, the stores taken as `options` says. Also throws std::invalid_argument when
/// options.excluded is neither empty nor one entry per store, or holds ids of another width than
/// its store's.
std::vector<SearchResults> searchShards(const std::vector<FPSearchEngine*>& engines, const QueryRows& queries,
                                        const std::vector<float>& thresholds, int limits, int threads,
                                        const Similarity& similarity, const ShardSearchOptions& options);

/// Candidate members (of a query's bins that may hold hits) up to which a store searched in order
/// (ShardSearchOptions::inOrder) is scanned plainly; setPlainScanMembers(0) turns the plain scan
/// off, for tests of the indexed scans.
uint64_t plainScanMembers();
void setPlainScanMembers(uint64_t members);

/// Sets how many clusters the stores that one thread takes through the ladder together may hold
/// (4 Mi by default, at most 32 MB of working memory per query); more stores go in windows of that
/// size, each window from the floor the earlier ones left. For tests.
void setStepsTogetherClusters(uint64_t clusters);

/// The hits of one query merged from its per-store lists: the first `limits` of them all, best
/// first, ties by id. Each list must be what a store's search returns: best first, ties by id,
/// the store's first `limits` molecules among those that reach its threshold. Nothing else is
/// needed: a molecule among the first `limits` of all stores has fewer than `limits` molecules
/// of any store before it, so it is among the first `limits` of its own store (tied molecules
/// included, since ties go by id in every list and in the merge alike). The lists are emptied.
SearchResults mergeShardHits(std::vector<SearchResults>& lists, int limits);
