#pragma once
// Working buffers of the scans of one query, kept by each thread for its next scans.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/buffer.h"

/// How far a best-first scan goes as the seed of a top-k search (see bestFirstScan): until the hits
/// are full and this many members were compared; the clusters it scanned.
struct BestFirstSeed {
    uint64_t members = 0;
    std::vector<std::pair<uint32_t, uint32_t>> scanned;  ///< (bin position, cluster)
};

/// Working buffers of the scans, reused across the queries of a batch and, through ScratchLease,
/// across the searches of a thread.
struct ScanScratch {
    /// A cluster that reaches the working threshold, with its bound on the common popcount.
    struct Entry {
        uint32_t common;
        uint32_t cluster;
    };
    /// A bin whose passing clusters are sorted best first; key = bound of the next one.
    struct Cursor {
        float key;
        uint32_t bin;
        size_t next;
        size_t end;
    };
    /// A cluster a stepped scan has not scanned yet, with its common popcount with the query.
    struct Left {
        uint32_t index;
        uint32_t common;
    };

    std::vector<uint64_t> clusterCommon;
    /// Clusters of a bin that reach the threshold (see SearchIndex::reachingClusters).
    std::vector<uint32_t> reaching;
    /// The query folded like the clusters (empty when unused), and how many of its bits are in
    /// both halves.
    std::vector<uint64_t> foldedQuery;
    uint64_t queryBitsInBothHalves = 0;
    /// Common popcounts of the query with the prefixes and the suffixes of a block of split
    /// clusters (see SearchIndex::reachingSplit).
    std::vector<uint64_t> prefixCommon;
    std::vector<uint64_t> suffixCommon;
    /// Blocks of split clusters left to bound in full, and the losses in a row that set it (see
    /// SearchIndex::reachingSplit); reset for every scan.
    uint32_t splitSkips = 0;
    uint32_t splitLosses = 0;
    std::vector<uint64_t> memberCommon;
    std::vector<uint64_t> subCommon;
    std::vector<uint32_t> subReaching;  ///< sub-clusters of one cluster that reach the threshold
    /// Members of neighbouring clusters read from the file together (see scanFromFile); left
    /// uninitialised, since every read fills what it uses.
    FreeBuffer<uint64_t> segment;
    size_t segmentWords = 0;
    std::vector<Entry> entries;
    std::vector<uint32_t> bucketStart;
    std::vector<Cursor> cursors;
    BestFirstSeed seed;
    /// Room for the clusters a stepped scan lists, left uninitialised (see SteppedPasses).
    FreeBuffer<Left> left;
    size_t leftCapacity = 0;

    Left* leftFor(size_t count) {
        if (leftCapacity < count) {
            left = mallocBuffer<Left>(count);
            leftCapacity = count;
        }
        return left.get();
    }

    /// Room for `words` words of members read from the file; it grows geometrically up to
    /// mostWords (and to `words` when more are asked for).
    uint64_t* segmentFor(size_t words, size_t mostWords) {
        if (segmentWords < words) {
            segmentWords = std::max(words, std::min(mostWords, 2 * segmentWords));
            segment = mallocBuffer<uint64_t>(segmentWords);
        }
        return segment.get();
    }

    /// Back to the state of a new scratch, keeping what the containers hold room for.
    void reset();
    size_t heldBytes() const;
};

/// A scan's scratch, taken from the pool of the thread that starts the scan (or made new) and
/// given back to the pool of the thread that ends it.
class ScratchLease {
  public:
    ScratchLease();
    ~ScratchLease();
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    ScanScratch& operator*() { return *_scratch; }

  private:
    std::unique_ptr<ScanScratch> _scratch;
};
