#pragma once
// Where a scan takes the member fingerprints of the clusters it opens: from memory, or from the
// store's file (mode "disk"). The scans are written once against either; only FileMembers reads
// the file, so the scans of the memory modes hold no I/O.

#include <cstddef>
#include <cstdint>

#include "common/buffer.h"
#include "common/lib.h"
#include "format/fileFormat.h"
#include "search/searchIndex.h"

class FingerprintStore;

/// Members held in memory: every bin's (the memory modes load them all).
class MemoryMembers {
  public:
    static constexpr bool kReadsFile = false;

    explicit MemoryMembers(const SearchIndex& index) : _index(index) {}
    /// The bin's members.
    MemberView bin(const utils::dt_inner_clusters_fingerprints& data) const { return _index.memoryMembers(data); }

  private:
    const SearchIndex& _index;
};

/// Members read from the file, but for the bins whose members are held in memory (bins the file
/// holds no clusters for are clustered at load, members included). Every member read is checked:
/// a wrong popcount word would give wrong similarities without any error.
class FileMembers {
  public:
    static constexpr bool kReadsFile = true;
    /// Words of a member chunk as the store writes them (at most; files written otherwise only
    /// make wholeBinPays() read whole bins a little more or less often).
    static constexpr uint64_t kChunkWords = fileformat::kMaxMemberChunkBytes / sizeof(uint64_t);

    FileMembers(const SearchIndex& index, FingerprintStore& store) : _index(index), _store(store) {}
    /// The bin's members when they are held in memory, else an empty view.
    MemberView bin(const utils::dt_inner_clusters_fingerprints& data) const { return _index.memoryMembers(data); }
    /// Words [start, end) of the bin's members, read from the file into out.
    void read(const utils::dt_inner_clusters_fingerprints& data, uint64_t start, uint64_t end, uint64_t* out) const;
    /// The same into a new block.
    FreeBuffer<uint64_t> read(const utils::dt_inner_clusters_fingerprints& data, uint64_t start, uint64_t end) const {
        FreeBuffer<uint64_t> block = mallocBuffer<uint64_t>(end - start);
        read(data, start, end, block.get());
        return block;
    }
    /// Whether the members of a bin of binWords words, `passing` of whose clusters are to be
    /// scanned, are read in one piece: a small bin with at least as many passing clusters as
    /// member chunks, which would touch about every chunk anyway. Larger bins, or fewer passing
    /// clusters, are read in pieces of neighbouring clusters (see scanFromFile).
    static bool wholeBinPays(size_t passing, uint64_t binWords) {
        constexpr uint64_t kWholeBinWords = 8192;
        return binWords <= kWholeBinWords && passing * kChunkWords >= binWords;
    }

  private:
    const SearchIndex& _index;
    FingerprintStore& _store;
};
