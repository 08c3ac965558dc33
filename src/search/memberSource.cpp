/*
 * Reads a span of a bin's member records from the store's file, then checks each record's popcount
 * word against the bin's popcount and throws a format error naming the member on a mismatch.
 */
#include "search/memberSource.h"

#include <stdexcept>
#include <string>

#include "format/h5_utils.h"
#include "store/fpstore.h"

void FileMembers::read(const utils::dt_inner_clusters_fingerprints& data, uint64_t start, uint64_t end,
                       uint64_t* out) const {
    _store.readFPsForCluster(data.popCount, start, end, out);
    const FingerprintLayout& layout = _index.layout();
    const size_t cfpSize = layout.recordWords;
    // Whole records of cfpSize words are checked. For example, with cfpSize 4 and start 8, m = 0
    // is member 2 of the bin.
    for (uint64_t m = 0; m < (end - start) / cfpSize; ++m) {
        const uint64_t word = out[m * cfpSize + layout.popcountIndex];
        if (word != static_cast<uint64_t>(data.popCount))
            throw std::runtime_error(utils::invalidObjectMessage(
                "/popCountBins/" + _store._getPopCountGroupName(data.popCount) + "/clusters/fpArrayInCluster",
                "member " + std::to_string(start / cfpSize + m) + " has popcount word " + std::to_string(word)));
    }
}
