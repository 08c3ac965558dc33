#include "search/scanScratch.h"

void ScanScratch::reset() {
    clusterCommon.clear();
    reaching.clear();
    foldedQuery.clear();
    queryBitsInBothHalves = 0;
    prefixCommon.clear();
    suffixCommon.clear();
    splitSkips = 0;
    splitLosses = 0;
    memberCommon.clear();
    subCommon.clear();
    subReaching.clear();
    entries.clear();
    bucketStart.clear();
    cursors.clear();
    seed.scanned.clear();
}

size_t ScanScratch::heldBytes() const {
    return clusterCommon.capacity() * sizeof(uint64_t) + reaching.capacity() * sizeof(uint32_t) +
           foldedQuery.capacity() * sizeof(uint64_t) + prefixCommon.capacity() * sizeof(uint64_t) +
           suffixCommon.capacity() * sizeof(uint64_t) + memberCommon.capacity() * sizeof(uint64_t) +
           subCommon.capacity() * sizeof(uint64_t) + subReaching.capacity() * sizeof(uint32_t) +
           segmentWords * sizeof(uint64_t) + entries.capacity() * sizeof(Entry) +
           bucketStart.capacity() * sizeof(uint32_t) + cursors.capacity() * sizeof(Cursor) +
           seed.scanned.capacity() * sizeof(seed.scanned[0]) +
           leftCapacity * sizeof(Left);
}

namespace {

// Each thread keeps the scratch of its finished scans for its next ones. A scan needs room for
// every cluster of the bins it opens (hundreds of KB on a store of a million molecules), and
// allocating it for each query costs page faults wherever malloc hands such blocks back to the
// system at once, as it does in Dask's worker processes, whose MALLOC_TRIM_THRESHOLD_ fixes the
// mmap threshold.
constexpr size_t kKeptScratches = 8;                         // per thread
constexpr size_t kMostKeptScratchBytes = size_t(16) << 20;  // larger ones are freed

// 0: this thread has no pool yet; 1: it has one; 2: its pool is gone (the thread is ending).
thread_local int t_scratchPoolState = 0;

struct ScratchPool {
    std::vector<std::unique_ptr<ScanScratch>> kept;
    ScratchPool() { t_scratchPoolState = 1; }
    ~ScratchPool() { t_scratchPoolState = 2; }
};

ScratchPool* threadScratchPool() {
    if (t_scratchPoolState == 2) return nullptr;
    thread_local ScratchPool pool;
    return &pool;
}

}  // namespace

ScratchLease::ScratchLease() {
    ScratchPool* pool = threadScratchPool();
    if (pool != nullptr && !pool->kept.empty()) {
        _scratch = std::move(pool->kept.back());
        pool->kept.pop_back();
        _scratch->reset();
    } else {
        _scratch = std::make_unique<ScanScratch>();
    }
}

ScratchLease::~ScratchLease() {
    if (!_scratch) return;
    ScratchPool* pool = threadScratchPool();
    if (pool == nullptr || pool->kept.size() >= kKeptScratches || _scratch->heldBytes() > kMostKeptScratchBytes)
        return;
    try {
        pool->kept.push_back(std::move(_scratch));
    } catch (...) {
        // Out of memory for the pool's slot: the scratch is simply freed.
    }
}
