/*
 * Clusters the compact fingerprints of each popcount bin by first match: each stored fingerprint
 * with a nonzero popcount word joins the first cluster whose union fingerprint reaches the store's
 * Tanimoto threshold, or else founds a new cluster. Memory mode copies members into each cluster
 * as they arrive; disk mode only records (cfpData word offset, cluster position) pairs and copies
 * the members out of cfpData at write time. Clusters are reordered by size now and then, so the
 * scan meets large ones early. Each bin's result is a clusters group holding union fingerprints,
 * whose word 0 is the exclusive end of that cluster's members, a member array and cluster ids,
 * followed by a threshold attribute on the bin.
 */
#include "innerClustering.h"


#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "fpstore.h"
#include "h5_utils.h"
#include "popcnt.h"
#include "utils.h"

namespace {

// Written on a bin only after its clusters group is complete, and compared with the current
// threshold on later runs to decide whether the bin is clustered again.
const char kBinThresholdAttribute[] = "innerClusteringThreshold";
const char kCfpDataName[] = "cfpData";
// Fingerprints per read from cfpData, both while clustering and while disk mode copies members;
// the size sort runs once every ten such chunks.
constexpr uint64_t kFpsPerChunk = 1000;
constexpr long kParallelClusterCount = 1000;  // the parallel search starts above this many clusters
// 1 << 20 = 1,048,576 words (8 MiB). This is a flush threshold: a single cluster larger than it
// still goes out in one write.
constexpr size_t kMemberWriteBatchWords = 1 << 20;

using GroupPtr = std::unique_ptr<H5::Group>;

// n & (n - 1) clears the lowest set bit. For example 8 & 7 = 0 is a power of two, while 6 & 5 = 4
// is not.
inline bool isPowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// ORs fingerprint F into cluster compact fingerprint U and recounts U's popcount word.
void mergeIntoCluster(uint64_t* U, const uint64_t* F, size_t molIdOffset, size_t fpEnd) {
    // The popcount is recounted from the merged words instead of being summed, because bits that F
    // shares with U are counted once. fpEnd must be the popcount word that directly follows the
    // fingerprint words; both callers pass _CFPPopCountIndex.
    uint64_t popcount = 0;
    for (size_t j = molIdOffset; j < fpEnd; ++j) {
        U[j] |= F[j];
        popcount += static_cast<uint64_t>(__builtin_popcountll(U[j]));
    }
    U[fpEnd] = popcount;
}

// A cluster compact fingerprint founded by F: no id words, F's fingerprint and popcount words.
uint64_t* newClusterFingerprint(const uint64_t* F, size_t molIdOffset, size_t cfpSize) {
    // calloc leaves the words before molIdOffset zero, and the copy takes everything after them,
    // so the new cluster starts with F's popcount word.
    auto* clusterFp = static_cast<uint64_t*>(calloc(cfpSize, sizeof(uint64_t)));
    if (clusterFp == nullptr) throw std::bad_alloc();
    std::memcpy(clusterFp + molIdOffset, F + molIdOffset, (cfpSize - molIdOffset) * sizeof(uint64_t));
    return clusterFp;
}

}  // namespace

// The thrown value is a string literal, so only a handler for const char* or catch (...) receives
// it. The agent reads sizes, names and the threshold from fpstore on every call.
InnerClusteringAgent::InnerClusteringAgent(FingerprintStore* fpstore, std::string mode, bool parallel) {
    if (!isValidMode(mode)) throw "clustering mode should be either memory, disk, or cuda";
    _fpstore = fpstore;
    _mode = mode;
    _parallel = parallel;
}

// Returns the position of the first matching cluster in the vector's current order, or -1. It
// relies on the popcount words of both F and each U being up to date.
int InnerClusteringAgent::_findMatchingCluster(const uint64_t* currentFP,
                                               const std::vector<utils::dt_inner_clusters_fingerprints>& clusters) const {
    const size_t molIdOffset = _fpstore->_molIdOffset;
    const size_t fpSize = _fpstore->_fpSize;
    const size_t popIndex = _fpstore->_CFPPopCountIndex;
    const float dist_factor = _fpstore->_innerClusteringThreshold;
    const uint64_t fpPopcount = currentFP[popIndex];
    // Tanimoto(F, U) >= threshold, tested without a division.
    auto matches = [&](const uint64_t* U) {
        const uint64_t common_popcnt = bitwise_and_popcount(currentFP + molIdOffset, U + molIdOffset, fpSize);
        // Example: U has popcount 10, F has 8 and they share 7 bits, so the union is 11. With
        // threshold 0.6, 11 * 0.6 = 6.6 <= 7 and F matches; with 0.7, 7.7 > 7 and it does not.
        const uint64_t unionCount = U[popIndex] + fpPopcount - common_popcnt;
        return static_cast<float>(common_popcnt) >= static_cast<float>(unionCount) * dist_factor;
    };

    const long num_clusters = static_cast<long>(clusters.size());
    // The parallel path runs only when the flag is set and there are more than 1000 clusters;
    // otherwise every cluster is probed in order on this thread.
    if (num_clusters > kParallelClusterCount && _parallel) {
        // Most fingerprints join one of the first (largest) clusters: those are probed on this thread,
        // and the threads only share the rest of the list. The first match found is the same either way.
        for (long c = 0; c < kParallelClusterCount; ++c) {
            if (matches(clusters[static_cast<size_t>(c)].clusterFp)) return static_cast<int>(c);
        }
        // The callback gets indices 0 to num_clusters - 1001, relative to the tail, so 1000 is
        // added back both here and to the result.
        const long rest = parallelFirstMatch(num_clusters - kParallelClusterCount, [&](long c) {
            return matches(clusters[static_cast<size_t>(c + kParallelClusterCount)].clusterFp);
        });
        return rest < 0 ? -1 : static_cast<int>(rest + kParallelClusterCount);
    }
    for (long c = 0; c < num_clusters; ++c) {
        if (matches(clusters[static_cast<size_t>(c)].clusterFp)) return static_cast<int>(c);
    }
    return -1;
}

// Memory mode: the whole compact fingerprint, including its id words, is copied into the cluster's
// own member array.
void InnerClusteringAgent::_addFingerprintToCluster(const uint64_t* currentFP, int popCount,
                                                    std::vector<utils::dt_inner_clusters_fingerprints>& clusters) {
    const size_t molIdOffset = _fpstore->_molIdOffset;
    const size_t cfpSize = _fpstore->_CFPSize;
    const size_t fpEnd = _fpstore->_CFPPopCountIndex;
    const int clusterId = _findMatchingCluster(currentFP, clusters);
    if (clusterId != -1) {
        utils::dt_inner_clusters_fingerprints& cluster = clusters[static_cast<size_t>(clusterId)];
        mergeIntoCluster(cluster.clusterFp, currentFP, molIdOffset, fpEnd);
        // Member arrays grow geometrically: the capacity is the next power of two of the member count.
        if (isPowerOfTwo(cluster.num_fps)) {
            auto* grown = static_cast<uint64_t*>(realloc(cluster.fp, 2 * cluster.num_fps * cfpSize * sizeof(uint64_t)));
            if (grown == nullptr) throw std::bad_alloc();
            cluster.fp = grown;
        }
        std::memcpy(cluster.fp + cluster.num_fps * cfpSize, currentFP, cfpSize * sizeof(uint64_t));
        cluster.num_fps += 1;
        return;
    }
    // A new cluster goes to the end of the vector, so it is probed last until the next sort.
    utils::dt_inner_clusters_fingerprints cluster;
    cluster.popCount = popCount;
    cluster.num_clusters = 1;
    cluster.clusterFp = newClusterFingerprint(currentFP, molIdOffset, cfpSize);
    // Capacity 1 keeps the power-of-two rule: the next member finds num_fps == 1 and grows the
    // array to 2.
    cluster.fp = static_cast<uint64_t*>(malloc(cfpSize * sizeof(uint64_t)));
    // The cluster is not in the vector yet, so the cleanup in _doInnerClustering would not free
    // clusterFp; it is freed here instead.
    if (cluster.fp == nullptr) {
        free(cluster.clusterFp);
        throw std::bad_alloc();
    }
    std::memcpy(cluster.fp, currentFP, cfpSize * sizeof(uint64_t));
    cluster.num_fps = 1;
    clusters.push_back(cluster);
}

// Disk mode keeps no member copies (fp stays null). Each fingerprint adds two entries to
// cFpIndexToClusterID: its word offset in cfpData, then its cluster's position.
void InnerClusteringAgent::_addFingerprintToClusterDiskMemory(
    const uint64_t* currentFP, uint64_t cfpIndex, int popCount,
    std::vector<utils::dt_inner_clusters_fingerprints>& clusters, std::vector<uint64_t>& cFpIndexToClusterID) {
    const size_t molIdOffset = _fpstore->_molIdOffset;
    const int clusterId = _findMatchingCluster(currentFP, clusters);
    if (clusterId != -1) {
        utils::dt_inner_clusters_fingerprints& cluster = clusters[static_cast<size_t>(clusterId)];
        mergeIntoCluster(cluster.clusterFp, currentFP, molIdOffset, _fpstore->_CFPPopCountIndex);
        cluster.num_fps += 1;
        // Pairs are appended in increasing offset order, and that order is what lets
        // _writeClustersDiskMemory read cfpData forward.
        cFpIndexToClusterID.push_back(cfpIndex);
        cFpIndexToClusterID.push_back(static_cast<uint64_t>(clusterId));
        return;
    }
    utils::dt_inner_clusters_fingerprints cluster;
    cluster.popCount = popCount;
    cluster.num_clusters = 1;
    cluster.clusterFp = newClusterFingerprint(currentFP, molIdOffset, _fpstore->_CFPSize);
    cluster.num_fps = 1;
    cluster.fp = nullptr;
    cFpIndexToClusterID.push_back(cfpIndex);
    // The size before push_back is the new cluster's position.
    cFpIndexToClusterID.push_back(clusters.size());
    clusters.push_back(cluster);
}

// Reads cfpData in chunks of 1000 fingerprints, feeds each live slot to the mode's add routine,
// writes the clusters, then frees them on both the normal and the exception path.
void InnerClusteringAgent::_doInnerClustering(int popCount, H5::Group* popcountGroup) {
    const size_t cfpSize = _fpstore->_CFPSize;
    const size_t popIndex = _fpstore->_CFPPopCountIndex;
    const bool diskMode = _mode == "disk";
    // The length is counted in words. When the dataset is absent it is 0, the loop is skipped, and
    // the empty result removes any existing clusters group.
    const hsize_t totalSize = utils::sizeOfFingerPrintDatasetInH5(popcountGroup, kCfpDataName);
    const hsize_t chunkSize = kFpsPerChunk * cfpSize;
    std::vector<uint64_t> cfp(chunkSize);
    std::vector<utils::dt_inner_clusters_fingerprints> clusters;
    std::vector<uint64_t> cFpIndexToClusterID;

    auto releaseClusters = [&clusters]() {
        for (auto& cluster : clusters) utils::free_dt_inner_clusters_fingerprints(cluster);
        clusters.clear();
    };
    try {
        hsize_t fpIndex = 0;
        uint64_t sortCounter = 0;
        while (fpIndex < totalSize) {
            // The last chunk may be shorter. With cfpSize 20 and 25,000 words, the first read
            // takes 20,000 words and the second 5,000.
            const hsize_t currentSize = std::min<hsize_t>(totalSize - fpIndex, chunkSize);
            utils::getFingerprintFromIndex(popcountGroup, kCfpDataName, fpIndex, currentSize, cfp.data());
            // The increment also runs after continue, so fpIndex stays the word offset of
            // currentFP in cfpData, including across skipped slots.
            for (hsize_t offset = 0; offset + cfpSize <= currentSize; offset += cfpSize, fpIndex += cfpSize) {
                const uint64_t* currentFP = cfp.data() + offset;
                if (currentFP[popIndex] == 0) continue;  // vacated slot or empty fingerprint
                if (diskMode)
                    _addFingerprintToClusterDiskMemory(currentFP, fpIndex, popCount, clusters, cFpIndexToClusterID);
                else
                    _addFingerprintToCluster(currentFP, popCount, clusters);
            }
            // sortCounter is 0, 1000, 2000 and so on at this check, so the sort runs after the
            // 1st, 11th, 21st and later chunks.
            if (sortCounter % 10000 == 0 && !clusters.empty()) {
                // Largest clusters first, so that the first-match scan meets them early.
                std::vector<size_t> order(clusters.size());
                std::iota(order.begin(), order.end(), 0);
                // A stable sort keeps clusters of equal size in their earlier relative order.
                std::stable_sort(order.begin(), order.end(),
                                 [&](size_t a, size_t b) { return clusters[a].num_fps > clusters[b].num_fps; });
                std::vector<utils::dt_inner_clusters_fingerprints> sorted;
                sorted.reserve(clusters.size());
                for (size_t i : order) sorted.push_back(clusters[i]);
                clusters.swap(sorted);
                if (diskMode) {
                    std::vector<uint64_t> newPosition(order.size());
                    // newPosition inverts the permutation. For example, order [2, 0, 1] gives
                    // newPosition[2] = 0, newPosition[0] = 1 and newPosition[1] = 2, and every odd
                    // pair entry is remapped with it.
                    for (size_t i = 0; i < order.size(); ++i) newPosition[order[i]] = i;
                    for (size_t k = 1; k < cFpIndexToClusterID.size(); k += 2)
                        cFpIndexToClusterID[k] = newPosition[cFpIndexToClusterID[k]];
                }
            }
            sortCounter += kFpsPerChunk;
        }
        // The write sits inside the try block, so a failed write also frees the clusters.
        if (diskMode)
            _writeClustersDiskMemory(popcountGroup, clusters, cFpIndexToClusterID);
        else
            _writeClusters(popcountGroup, clusters);
    } catch (...) {
        releaseClusters();
        throw;
    }
    // No. of FPs counts every slot in cfpData, including those skipped for a zero popcount.
    std::cout << "PopCount: " << popCount << "; No. of FPs: " << totalSize / cfpSize
              << "; No. of clusters: " << clusters.size() << std::endl;
    releaseClusters();
}

std::unique_ptr<H5::Group> InnerClusteringAgent::_startClustersGroup(
    H5::Group* popCountGroup, std::vector<utils::dt_inner_clusters_fingerprints>& inner_clusters,
    std::vector<uint64_t>& memberStarts) {
    const std::string& clustersName = _fpstore->_clustersGroupName;
    // With no clusters and an existing group, the group is unlinked and the caller returns without
    // writing ids or the threshold. With no clusters and no group, an empty group is still created
    // and finished.
    if (inner_clusters.empty() && utils::nameExists(popCountGroup, clustersName)) {
        popCountGroup->unlink(clustersName);
        return nullptr;
    }
    const size_t cfpSize = _fpstore->_CFPSize;
    GroupPtr clustersGroup(utils::removeAndOpenGroup(popCountGroup, clustersName));
    std::vector<uint64_t> clusterWords;
    clusterWords.reserve(inner_clusters.size() * cfpSize);
    // memberStarts becomes the prefix sums of member words. For example, with cfpSize 20 and
    // clusters of 3 and 2 members it is [0, 60, 100].
    memberStarts.assign(1, 0);
    uint64_t fpsArrayCounter = 0;
    for (utils::dt_inner_clusters_fingerprints& cluster : inner_clusters) {
        fpsArrayCounter += cluster.num_fps * cfpSize;
        memberStarts.push_back(fpsArrayCounter);
        // In the same example, the first cluster's word 0 becomes 60 and the second's becomes 100.
        cluster.clusterFp[0] = fpsArrayCounter;  // exclusive end of this cluster's members
        clusterWords.insert(clusterWords.end(), cluster.clusterFp, cluster.clusterFp + cfpSize);
    }
    if (!clusterWords.empty())
        utils::writeFingerPrintDatasetToH5(clustersGroup.get(), _fpstore->_clustersFPGroupName, clusterWords.data(),
                                           clusterWords.size(), cfpSize);
    return clustersGroup;
}

// The ids are 0 to numClusters - 1 as native ints. The bin's threshold attribute is written only
// after all datasets are in place.
void InnerClusteringAgent::_finishClustersGroup(H5::Group* popCountGroup, H5::Group* clustersGroup,
                                                size_t numClusters) {
    std::vector<int> clusterId(numClusters);
    std::iota(clusterId.begin(), clusterId.end(), 0);
    utils::addDataSetToH5(clustersGroup, _fpstore->_ClusterIdDataSetName, H5::PredType::NATIVE_INT, clusterId.data(),
                          {static_cast<unsigned long>(clusterId.size())});
    utils::set_scaler_attribute<float>(popCountGroup, kBinThresholdAttribute, H5::PredType::NATIVE_FLOAT,
                                       _fpstore->_innerClusteringThreshold);
    clustersGroup->close();
}

bool InnerClusteringAgent::_writeClusters(H5::Group* popCountGroup,
                                          std::vector<utils::dt_inner_clusters_fingerprints>& inner_clusters) {
    std::vector<uint64_t> memberStarts;
    GroupPtr clustersGroup = _startClustersGroup(popCountGroup, inner_clusters, memberStarts);
    if (!clustersGroup) return true;
    const size_t cfpSize = _fpstore->_CFPSize;
    if (!inner_clusters.empty()) {
        // Created at its final size, so that its chunks fit the whole member array; the members go
        // out in batches of whole clusters rather than one write per cluster.
        utils::createEmptyFpDataset(clustersGroup.get(), _fpstore->_fpArrayInClusterGroupName, memberStarts.back(),
                                    cfpSize);
        H5::DataSet members = clustersGroup->openDataSet(_fpstore->_fpArrayInClusterGroupName);
        std::vector<uint64_t> batch;
        hsize_t written = 0;
        for (size_t cid = 0; cid < inner_clusters.size(); ++cid) {
            const utils::dt_inner_clusters_fingerprints& cluster = inner_clusters[cid];
            batch.insert(batch.end(), cluster.fp, cluster.fp + cluster.num_fps * cfpSize);
            if (batch.size() >= kMemberWriteBatchWords || cid + 1 == inner_clusters.size()) {
                // Clusters are batched in the same order as the prefix sums, so written always
                // equals memberStarts of the batch's first cluster.
                utils::writeWordsAt(members, written, batch.size(), batch.data());
                written += batch.size();
                batch.clear();
            }
        }
        members.close();
    }
    _finishClustersGroup(popCountGroup, clustersGroup.get(), inner_clusters.size());
    return true;
}

bool InnerClusteringAgent::_writeClustersDiskMemory(H5::Group* popCountGroup,
                                                    std::vector<utils::dt_inner_clusters_fingerprints>& inner_clusters,
                                                    const std::vector<uint64_t>& cFpIndexToClusterID) {
    // fpRunningIndices starts as the prefix sums and serves as a per-cluster write cursor. After
    // the loop, entry c has advanced to the start of cluster c + 1.
    std::vector<uint64_t> fpRunningIndices;
    GroupPtr clustersGroup = _startClustersGroup(popCountGroup, inner_clusters, fpRunningIndices);
    if (!clustersGroup) return true;
    const size_t cfpSize = _fpstore->_CFPSize;
    utils::createEmptyFpDataset(clustersGroup.get(), _fpstore->_fpArrayInClusterGroupName, fpRunningIndices.back(),
                                cfpSize);

    // The pairs are in "cfpData" order: read it a chunk at a time and write each member into its
    // cluster's range. Both datasets stay open, so the member array's chunks stay in HDF5's cache.
    if (!cFpIndexToClusterID.empty()) {
        H5::DataSet cfpData = popCountGroup->openDataSet(kCfpDataName);
        H5::DataSet members = clustersGroup->openDataSet(_fpstore->_fpArrayInClusterGroupName);
        const hsize_t chunkWords = kFpsPerChunk * cfpSize;
        std::vector<uint64_t> chunk(chunkWords);
        hsize_t chunkStart = 0, chunkEnd = 0;
        hsize_t cfpDataWords = 0;
        cfpData.getSpace().getSimpleExtentDims(&cfpDataWords);
        for (size_t k = 0; k + 1 < cFpIndexToClusterID.size(); k += 2) {
            const uint64_t position = cFpIndexToClusterID[k];
            const uint64_t cluster = cFpIndexToClusterID[k + 1];
            // The window is reloaded only when the fingerprint falls outside it. Because the pairs
            // ascend, each stretch of cfpData is read about once. The window starts at the
            // fingerprint itself and is clipped to the dataset's length.
            if (position < chunkStart || position + cfpSize > chunkEnd) {
                chunkStart = position;
                chunkEnd = std::min<hsize_t>(position + chunkWords, cfpDataWords);
                utils::readWordsAt(cfpData, chunkStart, chunkEnd - chunkStart, chunk.data());
            }
            // One write per member, at its cluster's cursor.
            utils::writeWordsAt(members, fpRunningIndices[cluster], cfpSize, chunk.data() + (position - chunkStart));
            fpRunningIndices[cluster] += cfpSize;
        }
        members.close();
        cfpData.close();
    }
    _finishClustersGroup(popCountGroup, clustersGroup.get(), inner_clusters.size());
    return true;
}

void InnerClusteringAgent::_doInnerClusteringCUDA(int /*popCount*/, H5::Group* /*popcountGroup*/) {
    throw std::runtime_error("CUDA mode requested but binary is built without USE_CUDA");
}

void InnerClusteringAgent::_clusterBins(const std::vector<int>& popCounts, bool skipDone) {
    std::cout << "Performing inner clustering ..." << std::endl;
    const uint64_t start_time = static_cast<uint64_t>(utils::get_posix_clock_time());
    GroupPtr popcountBinsGroup(utils::createOrOpenGroup(_fpstore->_root_group, _fpstore->_popCountBinsGroupName));
    for (int popcount : popCounts) {
        GroupPtr popcountGroup(
            utils::createOrOpenGroup(popcountBinsGroup.get(), _fpstore->_getPopCountGroupName(popcount)));
        bool to_be_done = true;
        // skipDone is false after an update, so the modified bins are clustered again even at an
        // unchanged threshold.
        if (skipDone && popcountGroup->attrExists(kBinThresholdAttribute)) {
            // Exact float equality: any difference, or a NaN on either side, means the bin is redone.
            const float previousThreshold =
                utils::get_scaler_attribute<float>(popcountGroup.get(), kBinThresholdAttribute);
            to_be_done = !(previousThreshold == _fpstore->_innerClusteringThreshold);
        }
        if (to_be_done) {
            // In this build the CUDA routine throws, so cuda mode never reaches
            // _doInnerClustering.
            if (_mode == "cuda") _doInnerClusteringCUDA(popcount, popcountGroup.get());
            _doInnerClustering(popcount, popcountGroup.get());
        }
        popcountGroup->close();
    }
    popcountBinsGroup->close();
    std::cout << " ... inner clustering done. Time taken: "
              << (utils::get_posix_clock_time() - static_cast<double>(start_time)) / 60000 << " mins." << std::endl;
}

bool InnerClusteringAgent::performInnerClusteringAndWrite() {
    // Bins whose stored threshold equals the current one are skipped.
    _clusterBins(_fpstore->_popCountBins, true);
    return true;
}

void InnerClusteringAgent::performInnerClusteringAfterUpdate(std::set<int> modifiedPopCounts) {
    // The set arrives in ascending order without duplicates, so each modified bin is processed
    // once.
    _clusterBins(std::vector<int>(modifiedPopCounts.begin(), modifiedPopCounts.end()), false);
}

// The new threshold stays on the store for later runs. The agent's mode is unchanged, and the root
// attribute is written only after every bin has been processed.
bool InnerClusteringAgent::reDoInnerClusteringInMemory(float threshold) {
    _fpstore->_innerClusteringThreshold = threshold;
    performInnerClusteringAndWrite();
    utils::set_scaler_attribute<float>(_fpstore->_root_group, kBinThresholdAttribute, H5::PredType::NATIVE_FLOAT,
                                       _fpstore->_innerClusteringThreshold);
    return true;
}
