#pragma once
// Reads ranges of the bins' member arrays ("fpArrayInCluster") for disk-mode searches.
//
// A disk-mode engine must hold little more than the cluster fingerprints. Keeping one HDF5 dataset
// open per bin costs about 13 KB per bin before any read, and HDF5 gives every open dataset its
// own chunk cache (1 MB by default), so the memory of an engine grew with the number of bins its
// queries touched. This reader instead records, once, where each chunk of each member array lies
// in the file, closes every HDF5 object, and reads whole chunks itself: one pread and a checksum
// check per chunk, kept in one cache of decoded chunks bounded in bytes for the whole store.
//
// Member arrays with any other storage (another filter, a byte order other than the machine's, no
// chunking, a file driver without a plain descriptor) are read through HDF5 instead, in blocks
// held in the same cache: every file kelvaro can open still searches.

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace memberblocks {

/// HDF5's Fletcher32 checksum of a chunk's bytes, as its filter computes it.
uint32_t fletcher32(const void* data, size_t bytes);

/// Whether the checksum stored after a chunk matches its bytes: the value HDF5 writes, or the one
/// HDF5 wrote on little-endian machines before its 1.6.3 release (HDF5 accepts both).
bool checksumMatches(uint32_t stored, uint32_t computed);

/// Bytes of decoded chunks a reader keeps by default.
inline constexpr size_t kDefaultCacheBytes = size_t(8) << 20;

class MemberBlockReader {
  public:
    /// file: the store's open file, read-only; cacheBytes: the most decoded chunk bytes kept (at
    /// least one chunk is always kept, the one being read).
    MemberBlockReader(H5::H5File& file, size_t cacheBytes = kDefaultCacheBytes);
    MemberBlockReader(const MemberBlockReader&) = delete;
    MemberBlockReader& operator=(const MemberBlockReader&) = delete;

    /// Records the member array name of group (a bin's "clusters" group) for popCount; a group
    /// without one is recorded as missing, and reading it fails.
    void addBin(int popCount, H5::Group& clustersGroup, const std::string& name);

    bool hasBin(int popCount) const { return _bins.count(popCount) != 0; }

    /// Copies words [start, start + count) of the bin's member array into out, every chunk read
    /// from the file checked against its checksum.
    void read(int popCount, uint64_t start, uint64_t count, uint64_t* out);

    /// Bytes of decoded chunks held now.
    size_t cachedBytes() const { return _cachedBytes; }
    /// Chunks read from the file so far (cache misses).
    uint64_t chunksRead() const { return _chunksRead; }
    /// Reads from the file so far: a run of whole chunks that lie end to end takes one.
    uint64_t fileReads() const { return _fileReads; }
    /// Bins whose member array is read by this reader itself rather than through HDF5.
    size_t directBins() const;

  private:
    /// Where one chunk lies in the file.
    struct ChunkPlace {
        uint64_t address;
        uint32_t bytes;  ///< stored bytes, checksum included
        bool checksum;   ///< the Fletcher32 filter ran on this chunk
    };
    struct Bin {
        std::string path;          ///< for messages
        bool present = false;      ///< the member array exists
        bool direct = false;       ///< read with pread; else through HDF5
        uint64_t words = 0;        ///< length of the member array
        uint64_t chunkWords = 0;   ///< words per chunk (per block read through HDF5)
        std::vector<ChunkPlace> chunks;
        uint32_t id = 0;           ///< index in the cache keys
    };
    struct Cached {
        uint64_t key;
        std::vector<uint64_t> words;
    };

    /// Maps the chunks of an open member array; false when it must be read through HDF5.
    bool _mapChunks(H5::DataSet& dataset, Bin& bin);
    const std::vector<uint64_t>& _chunk(Bin& bin, uint64_t chunk);
    void _loadDirect(const Bin& bin, uint64_t chunk, std::vector<uint64_t>& words);
    /// Reads and checks count chunks from first on, which lie end to end in the file, in one call.
    void _loadDirectRun(const Bin& bin, uint64_t first, uint64_t count, uint64_t* words);
    bool _cached(const Bin& bin, uint64_t chunk) const { return _byKey.count((uint64_t(bin.id) << 32) | chunk) != 0; }
    /// The most chunks read in one call (two buffers each: words and checksum).
    static constexpr uint64_t kMaxRunChunks = 128;
    void _loadThroughHdf5(const Bin& bin, uint64_t chunk, std::vector<uint64_t>& words);

    H5::H5File& _file;
    int _fd = -1;  ///< the file's descriptor, -1 when its driver has none to read from
    size_t _cacheBytes;
    std::map<int, Bin> _bins;
    std::list<Cached> _lru;  ///< most recently used first
    std::unordered_map<uint64_t, std::list<Cached>::iterator> _byKey;
    size_t _cachedBytes = 0;
    uint64_t _chunksRead = 0;
    uint64_t _fileReads = 0;
    std::mutex _mutex;  ///< the cache is shared by every search of the store
};

}  // namespace memberblocks
