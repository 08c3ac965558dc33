#include "shard/shardSearch.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>
#include <tuple>
#include <utility>

#include "shard/workerPool.h"

namespace {

constexpr int kAllHits = std::numeric_limits<int>::max();

// Clusters of the stores one thread takes through the ladder together: 8 bytes each at most while
// the query runs (4 M clusters, 32 MB, hold some 10 M molecules of Morgan fingerprints).
std::atomic<uint64_t> stepsTogetherClusters{uint64_t(4) << 20};

// Up to here a plain scan of a query's candidate bins costs no more than their cluster bounds, the
// planner and the seed of top-k: on segments of 1,000 Morgan fingerprints searched after a 1 M base,
// top-10 costs a third, t = 0.7 about the same (the cluster bounds of a small store save about
// what they cost).
std::atomic<uint64_t> plainMembers{2048};

const ShardSearchOptions kDefaultOptions{};

const ExcludedIds* excludedOf(const ShardSearchOptions& options, size_t store) {
    return options.excluded.empty() ? nullptr : options.excluded[store];
}

using Hit = std::tuple<std::string, float>;

bool ranksBefore(const Hit& a, const Hit& b) {
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
    return std::get<0>(a) < std::get<0>(b);
}

/// The k-th best similarity among the hits of the stores searched so far, or the query's threshold
/// while fewer than k are known. A store searched later needs only the molecules that reach it:
/// below it, k molecules already found rank first. It is inclusive, like a store's threshold, so
/// molecules tied with the k-th place still come back and the merge orders them by id.
class Floor {
  public:
    Floor(int limits, float threshold)
        : _everyHit(limits == kAllHits), _best(_everyHit ? 0 : static_cast<size_t>(limits)), _threshold(threshold) {}
    float value() const { return _best.floor(_threshold); }
    void add(const SearchResults& hits) {
        if (_everyHit) return;  // every hit is wanted: nothing to raise
        for (const Hit& hit : hits)
            if (!_best.add(std::get<1>(hit))) break;  // the rest of this best-first list ranks lower still
    }

  private:
    bool _everyHit;
    SharedBest _best;
    float _threshold;
};

/// The first `limit` hits of the best-first lists, in order; the lists are emptied.
SearchResults mergeLists(std::vector<SearchResults>& lists, size_t limit) {
    size_t total = 0;
    for (const SearchResults& hits : lists) total += hits.size();
    SearchResults merged;
    merged.reserve(std::min(total, limit));
    using Head = std::pair<size_t, size_t>;  // (list, position)
    auto after = [&](const Head& a, const Head& b) {
        return ranksBefore(lists[b.first][b.second], lists[a.first][a.second]);
    };
    std::priority_queue<Head, std::vector<Head>, decltype(after)> heads(after);
    for (size_t s = 0; s < lists.size(); ++s)
        if (!lists[s].empty()) heads.push({s, 0});
    while (!heads.empty() && merged.size() < limit) {
        const Head head = heads.top();
        heads.pop();
        merged.push_back(std::move(lists[head.first][head.second]));
        if (head.second + 1 < lists[head.first].size()) heads.push({head.first, head.second + 1});
    }
    for (SearchResults& hits : lists) SearchResults().swap(hits);
    return merged;
}

template <typename F>
auto inShard(size_t shard, F&& f) {
    try {
        return f();
    } catch (const ShardFailure&) {
        throw;
    } catch (const std::exception& e) {
        throw ShardFailure(shard, e.what());
    } catch (...) {
        throw ShardFailure(shard, "unknown error");
    }
}

/// Checks what does not depend on the store, so that such errors are not blamed on one shard.
void checkArguments(const std::vector<FPSearchEngine*>& engines, const QueryRows& queries,
                    const std::vector<float>& thresholds, int limits, int threads,
                    const ShardSearchOptions& options) {
    if (engines.empty()) throw std::invalid_argument("shard search: no stores to search");
    for (size_t s = 0; s < engines.size(); ++s)
        if (engines[s] == nullptr) throw std::invalid_argument("shard search: store " + std::to_string(s) + " is missing");
    if (thresholds.size() != queries.count)
        throw std::invalid_argument("shard search: " + std::to_string(queries.count) + " queries and " +
                                    std::to_string(thresholds.size()) + " thresholds; the two must match");
    for (float t : thresholds) checkThreshold(t);
    checkLimits(limits);
    if (threads < 1) throw std::invalid_argument("shard search: threads must be at least 1, got " + std::to_string(threads));
    if (!options.excluded.empty() && options.excluded.size() != engines.size())
        throw std::invalid_argument("shard search: " + std::to_string(engines.size()) + " stores and " +
                                    std::to_string(options.excluded.size()) + " sets of excluded ids; the two must match");
    for (size_t s = 0; s < options.excluded.size(); ++s) {
        const FingerprintStore* store = engines[s]->store();
        if (options.excluded[s] != nullptr && store != nullptr && options.excluded[s]->idWords() != store->layout().idWords)
            throw std::invalid_argument("shard search: the excluded ids of store " + std::to_string(s) + " take " +
                                        std::to_string(options.excluded[s]->idWords()) + " words, its ids " +
                                        std::to_string(store->layout().idWords));
    }
}

bool inSteps(const std::vector<FPSearchEngine*>& engines) {
    for (const FPSearchEngine* engine : engines)
        if (!engine->scansInSteps()) return false;
    return true;
}

/// One query, its stores shared between the threads, which pass each other the floor as stores finish.
SearchResults searchOneQuery(const std::vector<FPSearchEngine*>& engines, const uint64_t* query, size_t words,
                             float threshold, int limits, int threads, const Similarity& similarity,
                             const ShardSearchOptions& options) {
    const size_t n = engines.size();
    std::vector<SearchResults> lists(n);
    std::mutex floorMutex;
    Floor floor(limits, threshold);
    // The scans running at once also raise each other's working threshold as they go.
    std::atomic<float> shared{threshold};
    std::atomic<float>* live = limits == kAllHits ? nullptr : &shared;
    WorkerPool::shared().run(n, threads, [&](size_t s) {
        float from;
        {
            std::lock_guard<std::mutex> lock(floorMutex);
            from = floor.value();
        }
        StoreSearchOptions store;
        store.excluded = excludedOf(options, s);
        lists[s] = inShard(s, [&] { return engines[s]->search(query, words, from, limits, live, similarity, nullptr, store); });
        std::lock_guard<std::mutex> lock(floorMutex);
        floor.add(lists[s]);
        if (live != nullptr) {
            float current = live->load();
            while (floor.value() > current && !live->compare_exchange_weak(current, floor.value())) {
            }
        }
    });
    return mergeShardHits(lists, limits);
}

/// The `limits` best hits of one query over every store in steps, in one thread: all the stores
/// go through the ladder together, pass by pass, sharing the best similarities found so far (see
/// SharedBest). No store then scans down to its own k-th best when that of the collection is
/// higher, as a store searched alone or first must. Scans that do not go in steps would lose
/// from it (their first bins are opened in every store before any store has k hits) and keep to
/// stores one after the other.
///
/// `stores` picks the stores of `engines` to search (their positions), all of them when empty; a
/// shared floor is raised and read as the scans of other threads do the same (see SharedBest).
///
/// A scan in steps keeps a few bytes per cluster of the bins it may open while it lives, so the
/// stores go together only as many at a time as hold stepsTogetherClusters clusters (at least
/// one store); the next ones start from the floor those left.
SearchResults searchInSteps(const std::vector<FPSearchEngine*>& engines, const uint64_t* query, size_t words,
                            float threshold, int limits, const Similarity& similarity,
                            const ShardSearchOptions& options, const std::vector<size_t>& stores = {},
                            std::atomic<float>* sharedFloor = nullptr) {
    std::vector<size_t> order = stores;
    if (order.empty())
        for (size_t s = 0; s < engines.size(); ++s) order.push_back(s);
    SharedBest best(static_cast<size_t>(limits), sharedFloor);
    std::vector<SearchResults> lists(engines.size());
    for (size_t first = 0; first < order.size();) {
        std::vector<std::unique_ptr<FPSearchEngine::Scan>> scans(engines.size());
        std::priority_queue<std::pair<float, size_t>> next;  // (bound of the next pass, store)
        const uint64_t most = stepsTogetherClusters.load(std::memory_order_relaxed);
        uint64_t clusters = 0;
        size_t last = first;
        for (; last < order.size() && (last == first || clusters + engines[order[last]]->clusterCount() <= most);
             ++last) {
            const size_t s = order[last];
            clusters += engines[s]->clusterCount();
            scans[s] = inShard(s, [&] {
                return engines[s]->startScan(query, words, threshold, limits, &best, similarity, excludedOf(options, s));
            });
            if (!scans[s]->done()) next.push({scans[s]->nextKey(), s});
        }
        while (!next.empty()) {
            const size_t s = next.top().second;
            next.pop();
            if (scans[s]->done()) continue;  // the floor rose above everything it has left
            inShard(s, [&] { scans[s]->step(); });
            if (!scans[s]->done()) next.push({scans[s]->nextKey(), s});
        }
        for (size_t k = first; k < last; ++k) lists[order[k]] = scans[order[k]]->take();
        first = last;
    }
    return mergeShardHits(lists, limits);
}

/// One query over stores in steps, shared between the threads: each thread takes a group of the
/// stores through the ladder together (see searchInSteps), and the groups share their floor.
SearchResults searchOneQueryInSteps(const std::vector<FPSearchEngine*>& engines, const uint64_t* query,
                                    size_t words, float threshold, int limits, int threads,
                                    const Similarity& similarity, const ShardSearchOptions& options) {
    const size_t groups = std::min(engines.size(), static_cast<size_t>(threads));
    std::vector<std::vector<size_t>> members(groups);
    for (size_t s = 0; s < engines.size(); ++s) members[s % groups].push_back(s);
    std::vector<SearchResults> lists(groups);
    std::atomic<float> shared{threshold};
    WorkerPool::shared().run(groups, threads, [&](size_t g) {
        lists[g] = searchInSteps(engines, query, words, threshold, limits, similarity, options, members[g], &shared);
    });
    return mergeShardHits(lists, limits);
}

/// Queries [first, last): top-k searches of stores in steps go through them together (see
/// searchInSteps) unless options.inOrder, any other search every store after the other with each
/// query's own floor.
void searchSlice(const std::vector<FPSearchEngine*>& engines, const QueryRows& queries,
                 const std::vector<float>& thresholds, int limits, const Similarity& similarity,
                 const ShardSearchOptions& options, size_t first, size_t last, std::vector<SearchResults>& out) {
    if (!options.inOrder && limits != kAllHits && inSteps(engines)) {
        for (size_t q = first; q < last; ++q)
            out[q] = searchInSteps(engines, queries.row(q), queries.wordsPerRow, thresholds[q], limits, similarity,
                                   options);
        return;
    }
    StoreSearchOptions store;
    store.plainScanMembers = options.inOrder ? plainMembers.load(std::memory_order_relaxed) : 0;
    const QueryRows slice{queries.row(first), last - first, queries.wordsPerRow};
    std::vector<Floor> floors;
    floors.reserve(slice.count);
    for (size_t q = first; q < last; ++q) floors.emplace_back(limits, thresholds[q]);
    std::vector<std::vector<SearchResults>> perQuery(slice.count, std::vector<SearchResults>(engines.size()));
    std::vector<float> from(slice.count);
    for (size_t s = 0; s < engines.size(); ++s) {
        for (size_t q = 0; q < slice.count; ++q) from[q] = floors[q].value();
        store.excluded = excludedOf(options, s);
        std::vector<SearchResults> lists =
            inShard(s, [&] { return engines[s]->batchSearch(slice, from, limits, similarity, nullptr, store); });
        for (size_t q = 0; q < slice.count; ++q) {
            floors[q].add(lists[q]);
            perQuery[q][s] = std::move(lists[q]);
        }
    }
    for (size_t q = 0; q < slice.count; ++q) out[first + q] = mergeShardHits(perQuery[q], limits);
}

}  // namespace

void setStepsTogetherClusters(uint64_t clusters) { stepsTogetherClusters.store(clusters); }

uint64_t plainScanMembers() { return plainMembers.load(); }
void setPlainScanMembers(uint64_t members) { plainMembers.store(members); }

SearchResults mergeShardHits(std::vector<SearchResults>& lists, int limits) {
    if (limits <= 0) {
        for (SearchResults& hits : lists) SearchResults().swap(hits);
        return {};
    }
    return mergeLists(lists, static_cast<size_t>(limits));
}

std::vector<SearchResults> searchShards(const std::vector<FPSearchEngine*>& engines, const QueryRows& queries,
                                        const std::vector<float>& thresholds, int limits, int threads,
                                        const Similarity& similarity) {
    return searchShards(engines, queries, thresholds, limits, threads, similarity, kDefaultOptions);
}

std::vector<SearchResults> searchShards(const std::vector<FPSearchEngine*>& engines, const QueryRows& queries,
                                        const std::vector<float>& thresholds, int limits, int threads,
                                        const Similarity& similarity, const ShardSearchOptions& options) {
    checkArguments(engines, queries, thresholds, limits, threads, options);
    std::vector<SearchResults> out(queries.count);
    if (queries.count == 0 || limits == 0) return out;
    for (const FPSearchEngine* engine : engines)
        if (engine->searchesFile()) threads = 1;
    if (queries.count == 1 && threads > 1 && engines.size() > 1 && !options.inOrder) {
        out[0] = limits != kAllHits && inSteps(engines)
                     ? searchOneQueryInSteps(engines, queries.row(0), queries.wordsPerRow, thresholds[0], limits,
                                             threads, similarity, options)
                     : searchOneQuery(engines, queries.row(0), queries.wordsPerRow, thresholds[0], limits, threads,
                                      similarity, options);
        return out;
    }
    // Slices small enough that the threads finish close together, large enough that each store
    // shares its bin lists and scratch space over several queries.
    const size_t nq = queries.count;
    const size_t sliceSize =
        threads == 1 ? nq : std::max<size_t>(1, std::min<size_t>(32, nq / (static_cast<size_t>(threads) * 4)));
    const size_t slices = (nq + sliceSize - 1) / sliceSize;
    auto runSlice = [&](size_t i) {
        searchSlice(engines, queries, thresholds, limits, similarity, options, i * sliceSize,
                    std::min(nq, (i + 1) * sliceSize), out);
    };
    if (threads == 1) {
        for (size_t i = 0; i < slices; ++i) runSlice(i);
    } else {
        WorkerPool::shared().run(slices, threads, runSlice);
    }
    return out;
}
