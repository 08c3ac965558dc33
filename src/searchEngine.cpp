/*
 * Opens one fingerprint store and answers Tanimoto queries over its popcount bins. The mode fixed
 * at construction chooses the single-query and batch scans through member-function pointers. A
 * single query becomes a compact fingerprint, and the bins whose popcount bound reaches the
 * threshold are ranked. The chosen scan then appends every qualifying hit to a flat list, which
 * sortAndCut orders and truncates. A batch tags each query with its input position and groups
 * queries of equal popcount, scanning each group into malloc'ed hit blocks owned by BatchGroups.
 * It then copies the hits back by position.
 */
#include "searchEngine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>

#include "h5_utils.h"
#include "searchHelper.h"
#include "utils.h"

using utils::dt_batch_data;
using utils::dt_batch_query_data;
using utils::dt_inner_clusters_fingerprints;
using utils::dt_inner_clusters_fingerprints_maxscore;
using BinList = std::vector<dt_inner_clusters_fingerprints_maxscore>;

namespace {

// The scans use this count as their stop test: once at least limits hits reach a bin's bound, they
// stop. For example, hits 0.9, 0.8 and 0.7 with min_score 0.75 give 2.
int countHitsAtLeast(const SearchResults& results, float min_score) {
    int count = 0;
    for (const auto& hit : results) count += std::get<1>(hit) >= min_score;
    return count;
}

// The member compact fingerprints of one cluster: in memory, or read from the file into block.
template <bool FromDisk>
const uint64_t* clusterMembers(FingerprintStore* store, const dt_inner_clusters_fingerprints& data,
                               uint64_t inner_start, uint64_t inner_end, FreeBuffer<uint64_t>& block) {
    // On disk the members are read into block, which must outlive every use of the returned
    // pointer. In memory the pointer is an offset into the loaded member array, with inner_start
    // counted in words.
    if constexpr (FromDisk) {
        block = store->getFPsForCluster(data.popCount, inner_start, inner_end);
        return block.get();
    } else {
        return data.fp + inner_start;
    }
}

// The query groups of one batch search; owns their malloc'ed query and hit blocks and the hit ids.
struct BatchGroups {
    // Copying is deleted so that each malloc'ed block and each id string is freed exactly once, by
    // this destructor, even when a scan throws midway.
    std::vector<dt_batch_data> groups;
    BatchGroups() = default;
    BatchGroups(const BatchGroups&) = delete;
    BatchGroups& operator=(const BatchGroups&) = delete;
    ~BatchGroups() {
        for (dt_batch_data& group : groups) {
            for (int q = 0; q < group.qsize; ++q) {
                dt_batch_query_data& query = group.qdata[q];
                // Each id was created by make_unique in appendBatchHit and then released into the
                // block.
                for (int k = 0; k < query.results_size; ++k) delete query.results[k].id;
                free(query.results);
            }
            free(group.qdata);
        }
    }
};

// Adds one hit to a query's malloc'ed hit block; on failure the query is left as it was.
void appendBatchHit(dt_batch_query_data& query, std::string id, float score) {
    // The id stays in a unique_ptr until its slot is written. If realloc fails and bad_alloc is
    // thrown, the string is freed and the query keeps its old block and count.
    auto owned = std::make_unique<std::string>(std::move(id));
    void* grown = realloc(query.results, (static_cast<size_t>(query.results_size) + 1) * sizeof(utils::dt_result));
    if (grown == nullptr) throw std::bad_alloc();  // the old block stays with the query
    query.results = static_cast<utils::dt_result*>(grown);
    // results_size rises only together with a filled slot, so BatchGroups never deletes an unset
    // id.
    query.results[query.results_size++] = {owned.release(), score};
}

// Orders hits by similarity descending, then by id ascending, so equal scores come out in a fixed
// order. It then keeps the first limits hits: limits 2 on 5 hits leaves 2. _checkedArguments has
// already refused negative limits, so the cast cannot wrap.
void sortAndCut(SearchResults& results, int limits) {
    std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) {
        if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
        return std::get<0>(a) < std::get<0>(b);
    });
    if (static_cast<uint64_t>(limits) < results.size()) results.resize(static_cast<size_t>(limits));
}

}  // namespace

FPSearchEngine::FPSearchEngine(const std::string& filename, std::string mode) {
    struct stat info;
    if (stat(filename.c_str(), &info) != 0) throw FileNotFoundException("Database file not found: '" + filename + "'");

    // The engine owns the store object; _fpStore is the pointer that the rest of the code uses and
    // that close() clears.
    _ownedStore = std::make_unique<FingerprintStore>(filename, 15, "r", 0, "", "", 0.2f, "memory", false);
    _fpStore = _ownedStore.get();
    _molIdMaxLength = _fpStore->_molIdMaxLength;
    _layout = _fpStore->layout();
    _mode = mode;
    // Batch queries carry their position in word 0, and clusters their member end there.
    if (!_layout.consistent())
        throw std::runtime_error("The input h5 file '" + filename + "' has an invalid fingerprint layout");

    // "disk" keeps member fingerprints in the file and maps the bin groups for reading them.
    // "memory-stepped" changes only the single-query scan. Any other mode string gets the plain
    // memory scan, and both in-memory modes share one batch scan.
    if (mode == "disk") {
        _normal_search = &FPSearchEngine::_normal_search_disk;
        _batch_search = &FPSearchEngine::_batch_search_disk;
        _fpStore->loadDataInMemory(true);
        _fpStore->initH5GroupsMappingForPopCountBins();
    } else if (mode == "memory-stepped") {
        _normal_search = &FPSearchEngine::_normal_search_memory_stepped;
        _batch_search = &FPSearchEngine::_batch_search_memory;
        _fpStore->loadDataInMemory(false);
    } else {
        _normal_search = &FPSearchEngine::_normal_search_memory;
        _batch_search = &FPSearchEngine::_batch_search_memory;
        _fpStore->loadDataInMemory(false);
    }

    // The common-popcount kernel is chosen once here and is used by every scan.
    _commonPopcounts = kernels::bestCommonPopcounts();

    // 128 per word is twice a word's 64 bits, so the table covers every sum of two fingerprints'
    // popcounts. For fpWords 16, n is 2048 and the table holds 2050 entries, with index 0 set to 0
    // instead of a division by zero.
    const size_t n = 128 * _layout.fpWords;
    _div_lookup_table.resize(n + 2);
    _div_lookup_table[0] = 0.0f;
    for (size_t j = 1; j <= n + 1; ++j) _div_lookup_table[j] = 1.0f / static_cast<float>(j);
}

FPSearchEngine::~FPSearchEngine() = default;

void FPSearchEngine::close() {
    // A second close() returns here and does nothing. The loaded data is freed before the store is
    // closed.
    if (_fpStore == nullptr) return;
    _fpStore->freeMemory();
    _fpStore->close();
    // The store object itself lives on until the engine is destroyed: a Python handle to it must stay valid.
    _fpStore = nullptr;
}

void FPSearchEngine::_requireOpen(const char* operation) const {
    if (_fpStore == nullptr) throw std::runtime_error(std::string("cannot ") + operation + ": the search engine is closed");
}

uint64_t FPSearchEngine::getNumberOfMolecules() const {
    _requireOpen("count molecules");
    return _fpStore->getNumberOfMolecules();
}

float FPSearchEngine::_checkedArguments(float threshold, int limits) const {
    // Negative limits and NaN thresholds are refused. A negative threshold is clamped, so -0.3
    // becomes 0; a threshold above 1 passes unchanged, and then no bin bound can reach it.
    if (limits < 0) throw std::invalid_argument("limits must not be negative, got " + std::to_string(limits));
    if (std::isnan(threshold)) throw std::invalid_argument("threshold must be a number, got NaN");
    return threshold < 0.0f ? 0.0f : threshold;
}

uint64_t* FPSearchEngine::prepareQuery(const std::string& query) {
    // The caller owns the returned array of recordWords words; the unique_ptr frees it if the
    // conversion throws.
    std::unique_ptr<uint64_t[]> queryCFp(new uint64_t[_layout.recordWords]);
    utils::BitStrToCompactFPArray(query, "_", queryCFp.get(), _layout);
    return queryCFp.release();
}

BinList FPSearchEngine::filterPopcountBins(uint64_t queryPopcount, float threshold) {
    // Only the low 32 bits of the popcount word serve as the query popcount.
    const int Q = static_cast<int>(static_cast<uint32_t>(queryPopcount));
    const std::vector<int>& bins = _fpStore->_popCountBins;
    const dt_inner_clusters_fingerprints* loaded = _fpStore->getLoadedBins();
    BinList result;
    // Without loaded bins the list stays empty, and every scan then finds nothing.
    if (loaded == nullptr) return result;
    for (size_t i = 0; i < bins.size(); ++i) {
        const int P = bins[i];
        // min/max is the highest Tanimoto that popcounts P and Q allow. For Q 40 and P 50 it is
        // 0.8, so at threshold 0.85 that bin is dropped. When P and Q are both 0 the division
        // gives NaN, which fails the comparison, so such a bin is never kept.
        const float score = static_cast<float>(std::min(P, Q)) / static_cast<float>(std::max(P, Q));
        if (score >= threshold) result.push_back({loaded[i], score, std::max(P, Q)});
    }
    // Bins are ranked by bound, highest first, so the scans can stop at the first bin whose bound
    // is already beaten. Equal bounds go to the popcount nearer the query: for Q 6, bins 4 and 9
    // both bound 0.667, and bin 4 comes first.
    std::sort(result.begin(), result.end(), [Q](const auto& a, const auto& b) {
        if (a.score != b.score) return a.score > b.score;
        return std::abs(a.inner_clusters_fingerprints.popCount - Q) < std::abs(b.inner_clusters_fingerprints.popCount - Q);
    });
    return result;
}

SearchResults FPSearchEngine::search(const std::string& query, float threshold, int limits) {
    _requireOpen("search");
    threshold = _checkedArguments(threshold, limits);
    std::unique_ptr<uint64_t[]> queryCFp(prepareQuery(query));
    SearchResults results;
    // The query is converted before this check, so it goes through prepareQuery even when limits
    // is 0.
    if (limits == 0) return results;
    const BinList bins = filterPopcountBins(queryCFp[_layout.popcountIndex], threshold);
    (this->*_normal_search)(bins, queryCFp.get(), threshold, limits, results);
    // The scans append unordered every hit that reaches the threshold; only here are the hits
    // ranked and cut.
    sortAndCut(results, limits);
    return results;
}

// ---------------------------------------------------------------- single query, memory

float FPSearchEngine::_collectMemberHits(const uint64_t* members, size_t count, const uint64_t* queryCFp,
                                         uint64_t minCommon, std::vector<uint64_t>& scratch,
                                         SearchResults& results) const {
    const size_t cfpSize = _layout.recordWords;
    const uint64_t queryPopcount = queryCFp[_layout.popcountIndex];
    scratch.resize(count);
    // One kernel call computes the query's common popcount with all count members. Each record is
    // read from its first word past the id words.
    _commonPopcounts(queryCFp + _layout.idWords, members + _layout.idWords, count, cfpSize, _layout.fpWords,
                     scratch.data());
    float best = 0.0f;
    for (size_t m = 0; m < count; ++m) {
        const uint64_t common_popcnt = scratch[m];
        // All members of a bin share one popcount, so the single minCommon test replaces a
        // per-member threshold test.
        if (common_popcnt < minCommon) continue;
        const uint64_t* fp_ptr = members + m * cfpSize;
        // Tanimoto is common over the union: popcounts 40 and 50 with 40 in common give 40 / (90 -
        // 40) = 0.8.
        const float coeff = tanimotoCoefficient(common_popcnt, fp_ptr[_layout.popcountIndex] + queryPopcount - common_popcnt);
        results.emplace_back(utils::getMolIdFromCompactFPArray(fp_ptr, _molIdMaxLength), coeff);
        best = std::max(best, coeff);
    }
    return best;
}

void FPSearchEngine::_normal_search_memory(const BinList& popCountBinsWithMaxScore, uint64_t* queryCFp,
                                           float threshold, int limits, SearchResults& results) {
    const uint64_t queryPopcount = queryCFp[_layout.popcountIndex];
    const size_t cfpSize = _layout.recordWords;
    std::vector<uint64_t> clusterCommon, memberCommon;
    float max_coeff = 0.0f;
    for (const auto& bin : popCountBinsWithMaxScore) {
        const float maxScore = bin.score;
        // Bins arrive in descending bound order, so no later bin can score above maxScore. The
        // scan stops once its own best reaches that bound and limits hits already reach it too.
        if (max_coeff >= maxScore && countHitsAtLeast(results, maxScore) >= limits) return;
        const dt_inner_clusters_fingerprints& data = bin.inner_clusters_fingerprints;
        // Exactly the common popcounts whose coefficient reaches the threshold; it bounds whole clusters too.
        const uint64_t minCommon =
            minimumCommonPopcount(static_cast<uint64_t>(data.popCount), queryPopcount, threshold);
        // All cluster representatives of the bin go through one kernel call. A cluster whose
        // representative falls short of minCommon is skipped without reading its members.
        clusterCommon.resize(data.num_clusters);
        _commonPopcounts(queryCFp + _layout.idWords, data.clusterFp + _layout.idWords, data.num_clusters, cfpSize,
                         _layout.fpWords, clusterCommon.data());
        uint64_t inner_start = 0;
        for (uint64_t c = 0; c < data.num_clusters; ++c) {
            // Word 0 of each cluster record holds the end of its members in data.fp, counted in
            // words, and the previous end is its start. A span from word 30 to word 90 with
            // recordWords 20 therefore holds 3 members.
            const uint64_t inner_end = data.clusterFp[c * cfpSize];
            if (clusterCommon[c] >= minCommon) {
                const float best = _collectMemberHits(data.fp + inner_start, (inner_end - inner_start) / cfpSize,
                                                      queryCFp, minCommon, memberCommon, results);
                max_coeff = std::max(max_coeff, best);
            }
            // inner_start must advance even past skipped clusters, or the next cluster's members
            // would be read from a wrong offset.
            inner_start = inner_end;
        }
    }
}

// ---------------------------------------------------------------- single query, stepped (memory or disk)

template <bool FromDisk>
void FPSearchEngine::_stepped_scan(const BinList& popCountBinsWithMaxScore, uint64_t* queryCFp, float threshold,
                                   int limits, SearchResults& results) {
    const uint64_t queryPopcount = queryCFp[_layout.popcountIndex];
    const size_t cfpSize = _layout.recordWords;
    // A bin's row of the cache is filled in one pass over its clusters on the bin's first visit.
    PopcntCache bin_common_popcnt_cache = create_popcnt_clusters_cache(popCountBinsWithMaxScore);
    // Marks which bins have had their cache row computed, so that a bin revisited at a later step
    // reuses its row.
    std::vector<char> rowFilled(popCountBinsWithMaxScore.size(), 0);
    const ThresholdBuffer thresholds_vec = generate_threshold_steps(threshold);
    // A cluster is marked once it has been scanned, so later steps never scan it again or append
    // its hits twice.
    ClustersDoneCache clusters_done = create_clusters_done_cache(popCountBinsWithMaxScore);
    std::vector<uint64_t> memberCommon;

    for (size_t step = 0; step < thresholds_vec.size; ++step) {
        const float running_threshold = thresholds_vec.data[step];
        // Every cluster left unscanned failed the previous step's floor, so its members score below that
        // step: only hits at or above it are certain to belong to the best ones.
        if (step > 0 && countHitsAtLeast(results, thresholds_vec.data[step - 1]) >= limits) break;
        for (size_t i = 0; i < popCountBinsWithMaxScore.size(); ++i) {
            const auto& bin = popCountBinsWithMaxScore[i];
            const float maxScore = bin.score;
            // Bounds descend, so once one falls below the step's threshold, every later bin's
            // bound does too.
            if (maxScore < running_threshold) break;
            if (countHitsAtLeast(results, maxScore) >= limits) break;
            const dt_inner_clusters_fingerprints& data = bin.inner_clusters_fingerprints;
            const uint64_t binPopcount = static_cast<uint64_t>(data.popCount);
            // stepCommon decides which clusters open at this step, and hitCommon, taken from the
            // final threshold, decides which members become hits. A cluster opened early therefore
            // yields all its qualifying members and can be marked done.
            const uint64_t stepCommon = minimumCommonPopcount(binPopcount, queryPopcount, running_threshold);
            const uint64_t hitCommon = minimumCommonPopcount(binPopcount, queryPopcount, threshold);
            uint64_t* popcnt_row = bin_common_popcnt_cache.view[i];
            unsigned char* done_row = clusters_done.view[i];
            if (!rowFilled[i]) {
                _commonPopcounts(queryCFp + _layout.idWords, data.clusterFp + _layout.idWords, data.num_clusters, cfpSize,
                                 _layout.fpWords, popcnt_row);
                rowFilled[i] = 1;
            }
            uint64_t inner_start = 0;
            for (uint64_t c = 0; c < data.num_clusters; ++c) {
                const uint64_t inner_end = data.clusterFp[c * cfpSize];
                if (popcnt_row[c] >= stepCommon && done_row[c] == 0) {
                    // Declared inside the loop, so a block read from disk is freed after each
                    // cluster.
                    FreeBuffer<uint64_t> block;
                    const uint64_t* members =
                        clusterMembers<FromDisk>(_fpStore, data, inner_start, inner_end, block);
                    _collectMemberHits(members, (inner_end - inner_start) / cfpSize, queryCFp, hitCommon,
                                       memberCommon, results);
                    done_row[c] = 1;
                }
                inner_start = inner_end;
            }
        }
    }
}

void FPSearchEngine::_normal_search_memory_stepped(const BinList& popCountBinsWithMaxScore, uint64_t* queryCFp,
                                                   float threshold, int limits, SearchResults& results) {
    _stepped_scan<false>(popCountBinsWithMaxScore, queryCFp, threshold, limits, results);
}

void FPSearchEngine::_normal_search_disk(const BinList& popCountBinsWithMaxScore, uint64_t* queryCFp,
                                         float threshold, int limits, SearchResults& results) {
    _stepped_scan<true>(popCountBinsWithMaxScore, queryCFp, threshold, limits, results);
}

// ---------------------------------------------------------------- batch

void FPSearchEngine::maybe_mark_batch_query_done(dt_batch_query_data* query, float maxScore, int limits) {
    if (query->done) return;
    // A query is done only when its best hit reaches the bin bound and at least limits of its hits
    // reach it too. A query with fewer hits than limits is rejected before counting. Nothing here
    // clears done once it is set.
    if (query->max_coeff < maxScore) return;
    if (query->results_size < limits) return;
    int count = 0;
    for (int k = 0; k < query->results_size; ++k) count += query->results[k].score >= maxScore;
    if (count >= limits) query->done = true;
}

template <bool FromDisk>
void FPSearchEngine::_batch_scan(dt_batch_data& batch_data, float threshold, int limits) {
    constexpr size_t kClusterBlock = 256;  // clusters whose common popcounts are computed per kernel call
    // Every query of a group shares one popcount, so a single minCommon per bin serves all of
    // them.
    const uint64_t queriesPopcount = batch_data.popCount;
    const size_t fpSize = _layout.fpWords;
    const size_t cfpSize = _layout.recordWords;
    std::vector<int> active;   // unfinished queries at the start of a block of clusters
    std::vector<int> openFor;  // positions in `active` of the queries that can reach the threshold in a cluster
    std::vector<uint64_t> clusterCommon, memberCommon;

    for (const auto& bin : batch_data.filteredPopCountBinsWithMaxScore) {
        const float maxScore = bin.score;
        int queries_left = 0;
        // Before each bin, every query is re-tested against the new bound. If no query is left,
        // the scan ends.
        for (int q = 0; q < batch_data.qsize; ++q) {
            maybe_mark_batch_query_done(&batch_data.qdata[q], maxScore, limits);
            queries_left += !batch_data.qdata[q].done;
        }
        if (queries_left == 0) return;

        const dt_inner_clusters_fingerprints& data = bin.inner_clusters_fingerprints;
        const uint64_t minCommon =
            minimumCommonPopcount(static_cast<uint64_t>(data.popCount), queriesPopcount, threshold);
        uint64_t inner_start = 0;
        bool all_done = false;
        // inner_start lives outside the block loop because member offsets continue across blocks.
        for (uint64_t blockStart = 0; blockStart < data.num_clusters && !all_done; blockStart += kClusterBlock) {
            const size_t blockSize = static_cast<size_t>(std::min<uint64_t>(kClusterBlock, data.num_clusters - blockStart));
            const uint64_t* blockFp = data.clusterFp + blockStart * cfpSize;
            // The active list is rebuilt for each block, so queries finished in an earlier block
            // cost no kernel work here.
            active.clear();
            for (int q = 0; q < batch_data.qsize; ++q)
                if (!batch_data.qdata[q].done) active.push_back(q);
            // clusterCommon holds one row of blockSize counts per active query, with row a and
            // column c at a * blockSize + c. Three active queries and 256 clusters give 768
            // entries.
            clusterCommon.resize(active.size() * blockSize);
            for (size_t a = 0; a < active.size(); ++a)
                _commonPopcounts(batch_data.qdata[active[a]].cfp + _layout.idWords, blockFp + _layout.idWords, blockSize,
                                 cfpSize, fpSize, clusterCommon.data() + a * blockSize);

            for (size_t c = 0; c < blockSize && !all_done; ++c) {
                const uint64_t inner_end = blockFp[c * cfpSize];
                openFor.clear();
                for (size_t a = 0; a < active.size(); ++a) {
                    // done is tested again because a query can finish inside the block after its
                    // counts were computed.
                    if (!batch_data.qdata[active[a]].done && clusterCommon[a * blockSize + c] >= minCommon)
                        openFor.push_back(static_cast<int>(a));
                }
                if (!openFor.empty()) {
                    // The members are read once per cluster and shared by every query open for
                    // that cluster.
                    FreeBuffer<uint64_t> block;
                    const uint64_t* members =
                        clusterMembers<FromDisk>(_fpStore, data, inner_start, inner_end, block);
                    const size_t memberCount = (inner_end - inner_start) / cfpSize;
                    memberCommon.resize(openFor.size() * memberCount);
                    for (size_t o = 0; o < openFor.size(); ++o)
                        _commonPopcounts(batch_data.qdata[active[openFor[o]]].cfp + _layout.idWords, members + _layout.idWords,
                                         memberCount, cfpSize, fpSize, memberCommon.data() + o * memberCount);
                    for (size_t m = 0; m < memberCount && !all_done; ++m) {
                        const uint64_t* fp_ptr = members + m * cfpSize;
                        for (size_t o = 0; o < openFor.size(); ++o) {
                            dt_batch_query_data& query = batch_data.qdata[active[openFor[o]]];
                            // Queries that finished earlier in this cluster are skipped, so each
                            // query is subtracted from queries_left only once.
                            if (query.done) continue;
                            const uint64_t common_popcnt = memberCommon[o * memberCount + m];
                            if (common_popcnt < minCommon) continue;
                            const float coeff = tanimotoCoefficient(
                                common_popcnt, query.cfp[_layout.popcountIndex] + fp_ptr[_layout.popcountIndex] - common_popcnt);
                            appendBatchHit(query, utils::getMolIdFromCompactFPArray(fp_ptr, _molIdMaxLength), coeff);
                            if (coeff > query.max_coeff) query.max_coeff = coeff;
                            maybe_mark_batch_query_done(&query, maxScore, limits);
                            // A query that reaches this line was not done before this hit, so done
                            // now means it has just finished. The last query to finish sets
                            // all_done, which ends the member, cluster and block loops; the next
                            // bin's count then returns.
                            if (query.done && --queries_left == 0) all_done = true;
                        }
                    }
                }
                inner_start = inner_end;
            }
        }
    }
}

void FPSearchEngine::_batch_search_memory(dt_batch_data& batch_data, float threshold, int limits) {
    _batch_scan<false>(batch_data, threshold, limits);
}

void FPSearchEngine::_batch_search_disk(dt_batch_data& batch_data, float threshold, int limits) {
    _batch_scan<true>(batch_data, threshold, limits);
}

std::vector<SearchResults> FPSearchEngine::batchSearch(const std::vector<std::string>& queries, float threshold,
                                                       int limits) {
    _requireOpen("search");
    threshold = _checkedArguments(threshold, limits);
    std::vector<std::unique_ptr<uint64_t[]>> queriesCFp;
    queriesCFp.reserve(queries.size());
    for (size_t j = 0; j < queries.size(); ++j) {
        queriesCFp.emplace_back(prepareQuery(queries[j]));
        queriesCFp.back()[0] = j;  // routes the hits back to the query's input position
    }
    std::vector<SearchResults> finalResults(queries.size());
    if (limits == 0) return finalResults;

    const size_t popIndex = _layout.popcountIndex;
    std::vector<size_t> order(queries.size());
    std::iota(order.begin(), order.end(), 0);
    // The stable sort orders queries by popcount descending and keeps input order among equal
    // popcounts, so equal popcounts form consecutive runs. Popcounts 30, 45, 30 give the order 1,
    // 0, 2.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return queriesCFp[a][popIndex] > queriesCFp[b][popIndex];
    });

    BatchGroups batch;
    std::vector<dt_batch_data>& batch_data = batch.groups;
    // Each run of equal popcount becomes one group with its own bin list; in the example above,
    // query 1 alone, then queries 0 and 2.
    for (size_t first = 0; first < order.size();) {
        const uint64_t popcount = queriesCFp[order[first]][popIndex];
        size_t last = first;
        while (last < order.size() && queriesCFp[order[last]][popIndex] == popcount) ++last;
        // The group is pushed with qsize 0 and no block before its query block is allocated, so
        // BatchGroups can free it at any point of failure.
        batch_data.push_back({nullptr, 0, popcount, filterPopcountBins(popcount, threshold)});
        dt_batch_data& group = batch_data.back();
        group.qdata = mallocBuffer<dt_batch_query_data>(last - first).release();
        // qsize counts up as entries are written, so the destructor only reads filled entries. The
        // cfp pointers borrow the arrays in queriesCFp, which is declared before batch and so is
        // destroyed after it.
        for (; first < last; ++first) group.qdata[group.qsize++] = {queriesCFp[order[first]].get(), false, 0.0f, 0, nullptr};
    }
    for (dt_batch_data& group : batch_data) {
        (this->*_batch_search)(group, threshold, limits);
        for (int q = 0; q < group.qsize; ++q) {
            const dt_batch_query_data& query = group.qdata[q];
            // Word 0, set to the input position above, routes each query's hits to its own list.
            SearchResults& list = finalResults[static_cast<size_t>(query.cfp[0])];
            list.reserve(static_cast<size_t>(query.results_size));
            // The strings are copied here; the originals are freed by BatchGroups when batch goes
            // out of scope.
            for (int k = 0; k < query.results_size; ++k) list.emplace_back(*query.results[k].id, query.results[k].score);
            sortAndCut(list, limits);
        }
    }
    return finalResults;
}
