#pragma once
// What one search did, for explain output: counted by the scans as they go, at the grain of bins,
// clusters and member blocks (never per member).

#include <cstdint>
#include <string>

struct SearchStats {
    uint64_t binsRead = 0;         ///< popcount bins opened: their clusters bounded or their members scanned
    uint64_t binsScanned = 0;      ///< of those, bins whose members were scanned in order, without cluster bounds
    uint64_t clustersBounded = 0;  ///< cluster bounds computed (including the planner's samples)
    uint64_t clustersOpened = 0;   ///< clusters whose members were compared
    uint64_t membersCompared = 0;  ///< member fingerprints compared with the query
    uint64_t wordsRead = 0;        ///< member words read from the file (mode "disk")
    uint64_t fileReads = 0;        ///< reads of member words from the file (mode "disk")
    uint64_t seedClusters = 0;     ///< clusters opened best bound first to seed a top-k floor

    /// "index" when every bin went through its cluster bounds, "scan" when every bin was scanned
    /// in order, "index+scan" for a mix, "none" when no bin could hold a hit.
    std::string path() const {
        if (binsRead == 0) return "none";
        if (binsScanned == 0) return "index";
        return binsScanned == binsRead ? "scan" : "index+scan";
    }
    SearchStats& operator+=(const SearchStats& other) {
        binsRead += other.binsRead;
        binsScanned += other.binsScanned;
        clustersBounded += other.clustersBounded;
        clustersOpened += other.clustersOpened;
        membersCompared += other.membersCompared;
        wordsRead += other.wordsRead;
        fileReads += other.fileReads;
        seedClusters += other.seedClusters;
        return *this;
    }
};
