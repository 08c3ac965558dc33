#include "store/memberBlocks.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "format/fileFormat.h"
#include "format/h5_utils.h"

namespace memberblocks {

namespace {

// HDF5's Fletcher32 sums the big-endian 16-bit words of the data in blocks of 360, folding both
// sums after each block; every sum is a uint32_t that may wrap. Over one block of n words w_1..w_n,
// sum1 grows by S = sum of w_i and sum2 by n * sum1 + T with T = sum of (n - i + 1) * w_i, exactly
// (modulo 2^32, like the original): computed that way the block has no dependency from one word to
// the next, and the loop vectorises.
template <int Variant>
inline uint32_t fletcher32Blocks(const uint8_t* data, size_t bytes) {
    size_t words = bytes / 2;
    uint32_t sum1 = 0, sum2 = 0;
    while (words > 0) {
        const uint32_t n = words > 360 ? 360u : static_cast<uint32_t>(words);
        words -= n;
        uint32_t s = 0, t = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t w = (uint32_t(data[2 * i]) << 8) | data[2 * i + 1];
            s += w;
            t += (n - i) * w;
        }
        data += 2 * size_t(n);
        sum2 += n * sum1 + t;
        sum1 += s;
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    if (bytes % 2) {
        sum1 += uint32_t(*data) << 8;
        sum2 += sum1;
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    return (sum2 << 16) | sum1;
}

uint32_t fletcher32Default(const uint8_t* data, size_t bytes) { return fletcher32Blocks<0>(data, bytes); }

__attribute__((target("avx2"))) uint32_t fletcher32Avx2(const uint8_t* data, size_t bytes) {
    return fletcher32Blocks<1>(data, bytes);
}

using Fletcher32Function = uint32_t (*)(const uint8_t*, size_t);

Fletcher32Function bestFletcher32() {
    return __builtin_cpu_supports("avx2") ? fletcher32Avx2 : fletcher32Default;
}

// Blocks read through HDF5 from a member array that is not chunked.
constexpr uint64_t kUnchunkedBlockWords = 4096;

constexpr bool kLittleEndianMachine = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Fills the count parts (bytes in all) from offset; false on a short read (the file ends earlier).
// The parts are updated as they fill.
bool preadvFully(int fd, struct iovec* parts, int count, size_t bytes, uint64_t offset, int& error) {
    while (bytes > 0) {
        const ssize_t got = preadv(fd, parts, count, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (got == 0) {
            error = 0;
            return false;
        }
        bytes -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
        for (size_t left = static_cast<size_t>(got); left > 0 && count > 0;) {
            const size_t used = std::min(left, parts->iov_len);
            parts->iov_base = static_cast<char*>(parts->iov_base) + used;
            parts->iov_len -= used;
            left -= used;
            if (parts->iov_len == 0) {
                ++parts;
                --count;
            }
        }
    }
    return true;
}

}  // namespace

uint32_t fletcher32(const void* data, size_t bytes) {
    static const Fletcher32Function best = bestFletcher32();
    return best(static_cast<const uint8_t*>(data), bytes);
}

bool checksumMatches(uint32_t stored, uint32_t computed) {
    // The pre-1.6.3 value: the bytes of each 16-bit half swapped.
    const uint32_t reversed = ((computed & 0x00ff00ffu) << 8) | ((computed >> 8) & 0x00ff00ffu);
    return stored == computed || stored == reversed;
}

MemberBlockReader::MemberBlockReader(H5::H5File& file, size_t cacheBytes) : _file(file), _cacheBytes(cacheBytes) {
    if (!kLittleEndianMachine) return;
    const hid_t fapl = H5Fget_access_plist(file.getId());
    if (fapl < 0) return;
    void* handle = nullptr;
    if (H5Pget_driver(fapl) == H5FD_SEC2 && H5Fget_vfd_handle(file.getId(), fapl, &handle) >= 0 && handle != nullptr)
        _fd = *static_cast<int*>(handle);
    H5Pclose(fapl);
}

size_t MemberBlockReader::directBins() const {
    return static_cast<size_t>(std::count_if(_bins.begin(), _bins.end(), [](const auto& b) { return b.second.direct; }));
}

void MemberBlockReader::addBin(int popCount, H5::Group& clustersGroup, const std::string& name) {
    Bin bin;
    bin.id = static_cast<uint32_t>(_bins.size());
    bin.path = utils::objectPath(clustersGroup) + "/" + name;
    if (utils::nameExists(&clustersGroup, name)) {
        bin.present = true;
        H5::DataSet dataset = clustersGroup.openDataSet(name);
        H5::DataSpace space = dataset.getSpace();
        if (space.getSimpleExtentNdims() == 1) {
            hsize_t extent[1] = {0};
            space.getSimpleExtentDims(extent);
            bin.words = extent[0];
        }
        // A member array this reader cannot map is read through HDF5, whose read reports what is wrong.
        try {
            bin.direct = _mapChunks(dataset, bin);
        } catch (const H5::Exception&) {
            bin.direct = false;
        }
        if (!bin.direct) {
            bin.chunks.clear();
            H5::DSetCreatPropList props = dataset.getCreatePlist();
            hsize_t chunk[1] = {0};
            if (props.getLayout() == H5D_CHUNKED && props.getChunk(1, chunk) == 1 && chunk[0] > 0)
                bin.chunkWords = chunk[0];
            else
                bin.chunkWords = kUnchunkedBlockWords;
        }
    }
    _bins[popCount] = std::move(bin);
}

bool MemberBlockReader::_mapChunks(H5::DataSet& dataset, Bin& bin) {
    if (_fd < 0 || bin.words == 0) return false;
    H5::DataType type = dataset.getDataType();
    if (type.getClass() != H5T_INTEGER || type.getSize() != sizeof(uint64_t)) return false;
    if (dataset.getIntType().getOrder() != H5T_ORDER_LE) return false;
    H5::DSetCreatPropList props = dataset.getCreatePlist();
    hsize_t chunk[1] = {0};
    if (props.getLayout() != H5D_CHUNKED || props.getChunk(1, chunk) != 1 || chunk[0] == 0) return false;
    bool checksum = false;
    const int filters = props.getNfilters();
    if (filters > 1) return false;
    if (filters == 1) {
        unsigned int flags = 0, config = 0;
        size_t values = 0;
        char filterName[8];
        if (props.getFilter(0, flags, values, nullptr, sizeof(filterName), filterName, config) != H5Z_FILTER_FLETCHER32)
            return false;
        checksum = true;
    }
    const uint64_t chunkBytes = chunk[0] * sizeof(uint64_t);
    if (chunkBytes + 4 > UINT32_MAX) return false;
    // Chunk addresses count from the end of a user block, if the file has one.
    H5::FileCreatPropList fileProps = _file.getCreatePlist();
    const uint64_t base = fileProps.getUserblock();
    const uint64_t count = (bin.words + chunk[0] - 1) / chunk[0];
    bin.chunkWords = chunk[0];
    bin.chunks.resize(count);
    for (uint64_t k = 0; k < count; ++k) {
        hsize_t offset[1] = {k * chunk[0]};
        unsigned filterMask = 0;
        haddr_t address = HADDR_UNDEF;
        hsize_t size = 0;
        if (H5Dget_chunk_info_by_coord(dataset.getId(), offset, &filterMask, &address, &size) < 0) return false;
        ChunkPlace& place = bin.chunks[k];
        place.checksum = checksum && (filterMask & 1u) == 0;
        // Written chunks hold every word of the chunk, edge chunks too; anything else is left to HDF5.
        if (address == HADDR_UNDEF || size != chunkBytes + (place.checksum ? 4 : 0)) return false;
        place.address = base + address;
        place.bytes = static_cast<uint32_t>(size);
    }
    return true;
}

void MemberBlockReader::read(int popCount, uint64_t start, uint64_t count, uint64_t* out) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto found = _bins.find(popCount);
    if (found == _bins.end() || !found->second.present)
        throw std::runtime_error(utils::inconsistencyMessage(fileformat::kClusterMembers));
    Bin& bin = found->second;
    if (start > bin.words || count > bin.words - start)
        throw std::out_of_range("cannot read words [" + std::to_string(start) + ", " + std::to_string(start + count) +
                                ") of " + bin.path + ", which holds " + std::to_string(bin.words) + " words");
    uint64_t word = start;
    const uint64_t end = start + count;
    while (word < end) {
        const uint64_t chunk = word / bin.chunkWords;
        const uint64_t chunkStart = chunk * bin.chunkWords;
        const uint64_t take = std::min(end, chunkStart + bin.chunkWords) - word;
        // Whole chunks the cache does not hold go straight to the caller: no copy, no eviction. A
        // run of them that lies end to end in the file is read with one call.
        if (take == bin.chunkWords && bin.direct && !_cached(bin, chunk)) {
            uint64_t run = 1;
            while (run < kMaxRunChunks && chunk + run < bin.chunks.size() &&
                   (chunk + run + 1) * bin.chunkWords <= end && !_cached(bin, chunk + run) &&
                   bin.chunks[chunk + run].address ==
                       bin.chunks[chunk + run - 1].address + bin.chunks[chunk + run - 1].bytes)
                ++run;
            _loadDirectRun(bin, chunk, run, out + (word - start));
            _chunksRead += run;
            ++_fileReads;
            word += run * bin.chunkWords;
            continue;
        }
        const std::vector<uint64_t>& words = _chunk(bin, chunk);
        std::memcpy(out + (word - start), words.data() + (word - chunkStart), take * sizeof(uint64_t));
        word += take;
    }
}

const std::vector<uint64_t>& MemberBlockReader::_chunk(Bin& bin, uint64_t chunk) {
    const uint64_t key = (uint64_t(bin.id) << 32) | chunk;
    auto found = _byKey.find(key);
    if (found != _byKey.end()) {
        _lru.splice(_lru.begin(), _lru, found->second);
        return found->second->words;
    }
    // The least recently used chunks make room, their buffer reused for this one.
    std::vector<uint64_t> words;
    const size_t bytes = bin.chunkWords * sizeof(uint64_t);
    while (!_lru.empty() && _cachedBytes + bytes > _cacheBytes) {
        Cached& oldest = _lru.back();
        _cachedBytes -= oldest.words.capacity() * sizeof(uint64_t);
        _byKey.erase(oldest.key);
        if (words.capacity() < oldest.words.capacity()) words.swap(oldest.words);
        _lru.pop_back();
    }
    if (bin.direct)
        _loadDirect(bin, chunk, words);
    else
        _loadThroughHdf5(bin, chunk, words);
    ++_chunksRead;
    ++_fileReads;
    _lru.push_front({key, std::move(words)});
    _cachedBytes += _lru.front().words.capacity() * sizeof(uint64_t);
    _byKey[key] = _lru.begin();
    return _lru.front().words;
}

void MemberBlockReader::_loadDirect(const Bin& bin, uint64_t chunk, std::vector<uint64_t>& words) {
    words.resize(bin.chunkWords);
    _loadDirectRun(bin, chunk, 1, words.data());
}

void MemberBlockReader::_loadDirectRun(const Bin& bin, uint64_t first, uint64_t count, uint64_t* words) {
    const size_t dataBytes = bin.chunkWords * sizeof(uint64_t);
    // Each chunk's checksum follows its words in the file; it is read beside them.
    uint32_t stored[kMaxRunChunks];
    struct iovec parts[2 * kMaxRunChunks];
    int used = 0;
    size_t bytes = 0;
    for (uint64_t k = 0; k < count; ++k) {
        const ChunkPlace& place = bin.chunks[first + k];
        parts[used++] = {words + k * bin.chunkWords, dataBytes};
        if (place.bytes > dataBytes) parts[used++] = {&stored[k], place.bytes - dataBytes};
        bytes += place.bytes;
    }
    int error = 0;
    if (!preadvFully(_fd, parts, used, bytes, bin.chunks[first].address, error)) {
        const std::string chunks = count == 1 ? "chunk " + std::to_string(first)
                                              : "chunks " + std::to_string(first) + "-" +
                                                    std::to_string(first + count - 1);
        throw std::runtime_error(utils::readFailureMessage(
            bin.path, error != 0 ? chunks + ": " + std::strerror(error)
                                 : chunks + (count == 1 ? " lies" : " lie") + " past the end of the file"));
    }
    // The stored values are little-endian, as is this machine (a big-endian one reads through HDF5).
    for (uint64_t k = 0; k < count; ++k) {
        if (bin.chunks[first + k].checksum &&
            !checksumMatches(stored[k], fletcher32(words + k * bin.chunkWords, dataBytes)))
            throw std::runtime_error(
                utils::readFailureMessage(bin.path, "data error detected by Fletcher32 checksum"));
    }
}

void MemberBlockReader::_loadThroughHdf5(const Bin& bin, uint64_t chunk, std::vector<uint64_t>& words) {
    const uint64_t start = chunk * bin.chunkWords;
    const uint64_t count = std::min(bin.chunkWords, bin.words - start);
    words.resize(bin.chunkWords);
    // No chunk cache of HDF5's own: the block is kept here.
    H5::DSetAccPropList access;
    access.setChunkCache(0, 0, 1.0);
    H5::DataSet dataset = _file.openDataSet(bin.path, access);
    utils::readWordsAt(dataset, start, count, words.data());
}

}  // namespace memberblocks
