#include "cluster/innerClustering.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "common/buffer.h"
#include "format/fileFormat.h"
#include "format/h5_utils.h"
#include "common/messages.h"
#include "common/popcnt.h"
#include "common/similarity.h"
#include "common/utils.h"

namespace {

constexpr uint64_t kFpsPerChunk = 1000;
constexpr long kParallelClusterCount = 1000;  // the parallel search starts above this many clusters
constexpr size_t kMemberWriteBatchWords = 1 << 20;

using GroupPtr = std::unique_ptr<H5::Group>;

inline bool isPowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// ORs fingerprint F into cluster compact fingerprint U and recounts U's popcount word.
void mergeIntoCluster(uint64_t* U, const uint64_t* F, const FingerprintLayout& layout) {
    uint64_t popcount = 0;
    for (size_t j = layout.idWords; j < layout.popcountIndex; ++j) {
        U[j] |= F[j];
        popcount += static_cast<uint64_t>(__builtin_popcountll(U[j]));
    }
    U[layout.popcountIndex] = popcount;
}

// A cluster compact fingerprint founded by F: no id words, F's fingerprint and popcount words.
FreeBuffer<uint64_t> newClusterFingerprint(const uint64_t* F, const FingerprintLayout& layout) {
    FreeBuffer<uint64_t> clusterFp = callocBuffer<uint64_t>(layout.recordWords);
    std::memcpy(clusterFp.get() + layout.idWords, F + layout.idWords,
                (layout.recordWords - layout.idWords) * sizeof(uint64_t));
    return clusterFp;
}

}  // namespace

float binClusteringThreshold(int popcount, size_t fpBits, float storeThreshold) {
    const bool dense = popcount > 0 && static_cast<size_t>(popcount) * 4 > fpBits;
    return dense && storeThreshold < kDenseBinThreshold ? kDenseBinThreshold : storeThreshold;
}

InnerClusteringAgent::InnerClusteringAgent(std::string mode, bool parallel) {
    if (!isValidMode(mode)) throw "clustering mode should be either memory, disk, or cuda";
    _mode = mode;
    _parallel = parallel;
}

int InnerClusteringAgent::_findMatchingCluster(const uint64_t* currentFP, const ClusterList& clusters) const {
    const FingerprintLayout& L = _layout;
    const float dist_factor = _threshold;
    const uint64_t fpPopcount = currentFP[L.popcountIndex];
    // The stored clusters are made with the default coefficient, whatever a search ranks by.
    static constexpr Similarity kSimilarity;
    auto matches = [&](const uint64_t* U) {
        const uint64_t common_popcnt = bitwise_and_popcount(currentFP + L.idWords, U + L.idWords, L.fpWords);
        return kSimilarity.joinsCluster(common_popcnt, fpPopcount, U[L.popcountIndex], dist_factor);
    };

    const long num_clusters = static_cast<long>(clusters.size());
    if (num_clusters > kParallelClusterCount && _parallel) {
        // Most fingerprints join one of the first (largest) clusters: those are probed on this thread,
        // and the threads only share the rest of the list. The first match found is the same either way.
        for (long c = 0; c < kParallelClusterCount; ++c) {
            if (matches(clusters[static_cast<size_t>(c)].fp.get())) return static_cast<int>(c);
        }
        const long rest = parallelFirstMatch(num_clusters - kParallelClusterCount, [&](long c) {
            return matches(clusters[static_cast<size_t>(c + kParallelClusterCount)].fp.get());
        });
        return rest < 0 ? -1 : static_cast<int>(rest + kParallelClusterCount);
    }
    for (long c = 0; c < num_clusters; ++c) {
        if (matches(clusters[static_cast<size_t>(c)].fp.get())) return static_cast<int>(c);
    }
    return -1;
}

void InnerClusteringAgent::_addFingerprintToCluster(const uint64_t* currentFP, ClusterList& clusters) {
    const size_t cfpSize = _layout.recordWords;
    const int clusterId = _findMatchingCluster(currentFP, clusters);
    if (clusterId != -1) {
        Cluster& cluster = clusters[static_cast<size_t>(clusterId)];
        mergeIntoCluster(cluster.fp.get(), currentFP, _layout);
        // Member arrays grow geometrically: the capacity is the next power of two of the member count.
        if (isPowerOfTwo(cluster.numMembers)) reallocBuffer(cluster.members, 2 * cluster.numMembers * cfpSize);
        std::memcpy(cluster.members.get() + cluster.numMembers * cfpSize, currentFP, cfpSize * sizeof(uint64_t));
        cluster.numMembers += 1;
        return;
    }
    Cluster cluster{newClusterFingerprint(currentFP, _layout), mallocBuffer<uint64_t>(cfpSize), 1};
    std::memcpy(cluster.members.get(), currentFP, cfpSize * sizeof(uint64_t));
    clusters.push_back(std::move(cluster));
}

void InnerClusteringAgent::_addFingerprintToClusterDiskMemory(const uint64_t* currentFP, uint64_t cfpIndex,
                                                              ClusterList& clusters,
                                                              std::vector<uint64_t>& cFpIndexToClusterID) {
    const int clusterId = _findMatchingCluster(currentFP, clusters);
    if (clusterId != -1) {
        Cluster& cluster = clusters[static_cast<size_t>(clusterId)];
        mergeIntoCluster(cluster.fp.get(), currentFP, _layout);
        cluster.numMembers += 1;
        cFpIndexToClusterID.push_back(cfpIndex);
        cFpIndexToClusterID.push_back(static_cast<uint64_t>(clusterId));
        return;
    }
    cFpIndexToClusterID.push_back(cfpIndex);
    cFpIndexToClusterID.push_back(clusters.size());
    clusters.push_back(Cluster{newClusterFingerprint(currentFP, _layout), nullptr, 1});
}

void InnerClusteringAgent::_doInnerClustering(int popCount, H5::Group* popcountGroup) {
    const size_t cfpSize = _layout.recordWords;
    const bool diskMode = _mode == "disk";
    // A size that is not a whole number of records would stall the loop below on its last words.
    const hsize_t totalSize = utils::checkedWordDatasetSize(popcountGroup, fileformat::kCfpData, cfpSize);
    const hsize_t chunkSize = kFpsPerChunk * cfpSize;
    std::vector<uint64_t> cfp(chunkSize);
    ClusterList clusters;
    std::vector<uint64_t> cFpIndexToClusterID;

    hsize_t fpIndex = 0;
    uint64_t sortCounter = 0;
    while (fpIndex < totalSize) {
        const hsize_t currentSize = std::min<hsize_t>(totalSize - fpIndex, chunkSize);
        utils::getFingerprintFromIndex(popcountGroup, fileformat::kCfpData, fpIndex, currentSize, cfp.data());
        for (hsize_t offset = 0; offset + cfpSize <= currentSize; offset += cfpSize, fpIndex += cfpSize) {
            const uint64_t* currentFP = cfp.data() + offset;
            if (currentFP[_layout.popcountIndex] == 0) continue;  // vacated slot or empty fingerprint
            if (diskMode)
                _addFingerprintToClusterDiskMemory(currentFP, fpIndex, clusters, cFpIndexToClusterID);
            else
                _addFingerprintToCluster(currentFP, clusters);
        }
        if (sortCounter % 10000 == 0 && !clusters.empty()) {
            // Largest clusters first, so that the first-match scan meets them early.
            std::vector<size_t> order(clusters.size());
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(),
                             [&](size_t a, size_t b) { return clusters[a].numMembers > clusters[b].numMembers; });
            ClusterList sorted;
            sorted.reserve(clusters.size());
            for (size_t i : order) sorted.push_back(std::move(clusters[i]));
            clusters.swap(sorted);
            if (diskMode) {
                std::vector<uint64_t> newPosition(order.size());
                for (size_t i = 0; i < order.size(); ++i) newPosition[order[i]] = i;
                for (size_t k = 1; k < cFpIndexToClusterID.size(); k += 2)
                    cFpIndexToClusterID[k] = newPosition[cFpIndexToClusterID[k]];
            }
        }
        sortCounter += kFpsPerChunk;
    }
    if (diskMode)
        _writeClustersDiskMemory(popcountGroup, clusters, cFpIndexToClusterID);
    else
        _writeClusters(popcountGroup, clusters);
    messages::progress("PopCount: " + std::to_string(popCount) + "; No. of FPs: " + std::to_string(totalSize / cfpSize) +
                       "; No. of clusters: " + std::to_string(clusters.size()));
}

std::unique_ptr<H5::Group> InnerClusteringAgent::_startClustersGroup(H5::Group* popCountGroup, ClusterList& clusters,
                                                                     std::vector<uint64_t>& memberStarts) {
    // The bin stops counting as clustered before its clusters change, and that reaches the file
    // first: a run interrupted from here on leaves a bin that the next run clusters again, and
    // that a search scans from its fingerprint records meanwhile.
    if (popCountGroup->attrExists(fileformat::kThresholdAttr)) {
        popCountGroup->removeAttr(fileformat::kThresholdAttr);
        popCountGroup->flush(H5F_SCOPE_LOCAL);
    }
    // A bin left without records (every molecule moved out by updates) gets an empty clusters
    // group and its threshold like any other: without them it would count as never clustered.
    const size_t cfpSize = _layout.recordWords;
    GroupPtr clustersGroup(utils::removeAndOpenGroup(popCountGroup, fileformat::kClustersGroup));
    std::vector<uint64_t> clusterWords;
    clusterWords.reserve(clusters.size() * cfpSize);
    memberStarts.assign(1, 0);
    uint64_t fpsArrayCounter = 0;
    for (Cluster& cluster : clusters) {
        fpsArrayCounter += cluster.numMembers * cfpSize;
        memberStarts.push_back(fpsArrayCounter);
        cluster.fp[0] = fpsArrayCounter;  // exclusive end of this cluster's members
        clusterWords.insert(clusterWords.end(), cluster.fp.get(), cluster.fp.get() + cfpSize);
    }
    if (!clusterWords.empty())
        utils::writeFingerPrintDatasetToH5(clustersGroup.get(), fileformat::kClusterFp, clusterWords.data(),
                                           clusterWords.size(), cfpSize);
    return clustersGroup;
}

void InnerClusteringAgent::_finishClustersGroup(H5::Group* popCountGroup, H5::Group* clustersGroup,
                                                size_t numClusters) {
    std::vector<int> clusterId(numClusters);
    std::iota(clusterId.begin(), clusterId.end(), 0);
    utils::addDataSetToH5(clustersGroup, fileformat::kClusterIds, H5::PredType::NATIVE_INT, clusterId.data(),
                          {static_cast<unsigned long>(clusterId.size())});
    // How many record words the clusters were made from, so that a reader can tell whether records were
    // added since without reading them; written before the threshold, which marks the run complete.
    const hsize_t recordWords = utils::checkedWordDatasetSize(popCountGroup, fileformat::kCfpData, _layout.recordWords);
    utils::set_scaler_attribute<unsigned long>(popCountGroup, fileformat::kClusteredWordsAttr, H5::PredType::NATIVE_UINT64,
                                               recordWords);
    utils::set_scaler_attribute<float>(popCountGroup, fileformat::kThresholdAttr, H5::PredType::NATIVE_FLOAT,
                                       _threshold);
    clustersGroup->close();
}

void InnerClusteringAgent::_writeClusters(H5::Group* popCountGroup, ClusterList& clusters) {
    std::vector<uint64_t> memberStarts;
    GroupPtr clustersGroup = _startClustersGroup(popCountGroup, clusters, memberStarts);
    const size_t cfpSize = _layout.recordWords;
    if (!clusters.empty()) {
        // Created at its final size, so that its chunks fit the whole member array; the members go
        // out in batches of whole clusters rather than one write per cluster.
        utils::createEmptyFpDataset(clustersGroup.get(), fileformat::kClusterMembers, memberStarts.back(), cfpSize);
        H5::DataSet members = clustersGroup->openDataSet(fileformat::kClusterMembers);
        std::vector<uint64_t> batch;
        hsize_t written = 0;
        for (size_t cid = 0; cid < clusters.size(); ++cid) {
            const Cluster& cluster = clusters[cid];
            batch.insert(batch.end(), cluster.members.get(), cluster.members.get() + cluster.numMembers * cfpSize);
            if (batch.size() >= kMemberWriteBatchWords || cid + 1 == clusters.size()) {
                utils::writeWordsAt(members, written, batch.size(), batch.data());
                written += batch.size();
                batch.clear();
            }
        }
        members.close();
    }
    _finishClustersGroup(popCountGroup, clustersGroup.get(), clusters.size());
}

void InnerClusteringAgent::_writeClustersDiskMemory(H5::Group* popCountGroup, ClusterList& clusters,
                                                    const std::vector<uint64_t>& cFpIndexToClusterID) {
    std::vector<uint64_t> fpRunningIndices;
    GroupPtr clustersGroup = _startClustersGroup(popCountGroup, clusters, fpRunningIndices);
    const size_t cfpSize = _layout.recordWords;
    utils::createEmptyFpDataset(clustersGroup.get(), fileformat::kClusterMembers, fpRunningIndices.back(), cfpSize);

    // The pairs are in "cfpData" order: read it a chunk at a time and write each member into its
    // cluster's range. Both datasets stay open, so the member array's chunks stay in HDF5's cache.
    if (!cFpIndexToClusterID.empty()) {
        H5::DataSet cfpData = popCountGroup->openDataSet(fileformat::kCfpData);
        H5::DataSet members = clustersGroup->openDataSet(fileformat::kClusterMembers);
        const hsize_t chunkWords = kFpsPerChunk * cfpSize;
        std::vector<uint64_t> chunk(chunkWords);
        hsize_t chunkStart = 0, chunkEnd = 0;
        hsize_t cfpDataWords = 0;
        cfpData.getSpace().getSimpleExtentDims(&cfpDataWords);
        for (size_t k = 0; k + 1 < cFpIndexToClusterID.size(); k += 2) {
            const uint64_t position = cFpIndexToClusterID[k];
            const uint64_t cluster = cFpIndexToClusterID[k + 1];
            if (position < chunkStart || position + cfpSize > chunkEnd) {
                chunkStart = position;
                chunkEnd = std::min<hsize_t>(position + chunkWords, cfpDataWords);
                utils::readWordsAt(cfpData, chunkStart, chunkEnd - chunkStart, chunk.data());
            }
            utils::writeWordsAt(members, fpRunningIndices[cluster], cfpSize, chunk.data() + (position - chunkStart));
            fpRunningIndices[cluster] += cfpSize;
        }
        members.close();
        cfpData.close();
    }
    _finishClustersGroup(popCountGroup, clustersGroup.get(), clusters.size());
}

void InnerClusteringAgent::_doInnerClusteringCUDA(int /*popCount*/, H5::Group* /*popcountGroup*/) {
    throw std::runtime_error("CUDA mode requested but binary is built without USE_CUDA");
}

void InnerClusteringAgent::_clusterBins(const ClusteringRun& run, bool skipDone) {
    _layout = run.layout;
    messages::progress("Performing inner clustering ...");
    const uint64_t start_time = static_cast<uint64_t>(utils::get_posix_clock_time());
    GroupPtr popcountBinsGroup(utils::createOrOpenGroup(run.root, fileformat::kPopCountBinsGroup));
    // The bins to cluster are chosen first: progress counts the records of those bins only.
    struct PendingBin {
        int popcount;
        uint64_t records;
    };
    std::vector<PendingBin> pending;
    uint64_t total = 0;
    for (int popcount : run.bins) {
        GroupPtr popcountGroup(utils::createOrOpenGroup(popcountBinsGroup.get(), fileformat::binGroupName(popcount)));
        const float threshold = binClusteringThreshold(popcount, _layout.fpWords * 64, run.threshold);
        bool to_be_done = true;
        if (skipDone && popcountGroup->attrExists(fileformat::kThresholdAttr)) {
            // Exact float equality: any difference, or a NaN on either side, means the bin is redone.
            const float previousThreshold =
                utils::get_scaler_attribute<float>(popcountGroup.get(), fileformat::kThresholdAttr);
            to_be_done = !(previousThreshold == threshold);
            // Records appended by a writer that left the attribute in place are not in the clusters yet.
            if (!to_be_done) to_be_done = !utils::binClustersCoverRecords(popcountGroup.get(), _layout);
        }
        if (to_be_done) {
            // A size that is not a whole number of records is refused here, before any bin changes.
            const uint64_t records =
                utils::checkedWordDatasetSize(popcountGroup.get(), fileformat::kCfpData, _layout.recordWords) /
                _layout.recordWords;
            pending.push_back({popcount, records});
            total += records;
        }
        popcountGroup->close();
    }
    uint64_t done = 0;
    messages::progressEvent(messages::kStageCluster, done, total);
    for (const PendingBin& bin : pending) {
        GroupPtr popcountGroup(utils::createOrOpenGroup(popcountBinsGroup.get(), fileformat::binGroupName(bin.popcount)));
        _threshold = binClusteringThreshold(bin.popcount, _layout.fpWords * 64, run.threshold);
        if (_mode == "cuda") _doInnerClusteringCUDA(bin.popcount, popcountGroup.get());
        _doInnerClustering(bin.popcount, popcountGroup.get());
        popcountGroup->close();
        done += bin.records;
        messages::progressEvent(messages::kStageCluster, done, total);
    }
    popcountBinsGroup->close();
    std::ostringstream finished;  // the stream's default formatting of the minutes, as always printed
    finished << " ... inner clustering done. Time taken: "
             << (utils::get_posix_clock_time() - static_cast<double>(start_time)) / 60000 << " mins.";
    messages::progress(finished.str());
}

void InnerClusteringAgent::performInnerClusteringAndWrite(const ClusteringRun& run) { _clusterBins(run, true); }

void InnerClusteringAgent::performInnerClusteringAfterUpdate(const ClusteringRun& run) { _clusterBins(run, false); }
