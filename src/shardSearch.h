#pragma once
// Searching several stores as one collection, as the shards of a sharded database are: every
// shard searched for each query and the hits merged as one store holding every molecule would
// return them.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "searchEngine.h"

/// The search of one shard failed; what() says why, shard() which one (its position).
class ShardFailure : public std::runtime_error {
  public:
    ShardFailure(size_t shard, const std::string& message) : std::runtime_error(message), _shard(shard) {}
    size_t shard() const { return _shard; }

  private:
    size_t _shard;
};

/// Hits of each query over the stores of `engines` taken together: those with similarity at least
/// thresholds[q], best first, ties by id, at most `limits` per query, exactly as one store holding
/// every molecule would return them. The stores hold disjoint sets of ids.
///
/// A k-best search asks each store after the first only for the molecules that reach the k-th
/// best similarity already found; a store whose list is full and ends on the merged k-th
/// similarity may have left out molecules tied with it, and is asked again for all of them.
/// Up to `threads` threads share the work (the calling thread is one): the stores of a single
/// query, or slices of a batch. Stores searched from the file are searched one after the other,
/// by the calling thread, since their reads all go through HDF5.
///
/// Throws std::invalid_argument for arguments that are wrong for every store, and ShardFailure
/// when the search of one store fails (the first failing store when several do).
std::vector<SearchResults> searchShards(const std::vector<FPSearchEngine*>& engines,
                                        const std::vector<std::string>& queries,
                                        const std::vector<float>& thresholds, int limits, int threads);

/// The hits of one query merged from its per-store lists (best first, each with the molecules
/// reaching that store's threshold, at most `limits`): the first `limits` of them all, best first,
/// ties by id. A store whose list holds `limits` hits and ends on the merged k-th similarity may
/// hold more molecules of that similarity than it returned; `again(s, kth)` must return all of
/// store s's hits from kth on, and the k-th place then goes to the smallest tied ids, as one
/// store sorting all its hits would give it. The lists are emptied.
SearchResults mergeShardHits(std::vector<SearchResults>& lists, int limits,
                             const std::function<SearchResults(size_t, float)>& again);
