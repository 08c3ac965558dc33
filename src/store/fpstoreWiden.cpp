// FingerprintStore: widening the ids. A molecule's id lives in the id words of its compact
// fingerprint (searches return it from there) and in the molecule table's 64-byte ID field; a
// store made for short ids takes longer ones once every record is rewritten with more id words.
// The records of the bins, the cluster fingerprints and members, the table's record offsets and
// the layout attributes of the header change together, in a transaction of their own or as part
// of the pending one (a writer that widens right before appending a longer id publishes both).

#include <algorithm>
#include <stdexcept>

#include "common/messages.h"
#include "format/fileFormat.h"
#include "format/h5_utils.h"
#include "format/rootHeader.h"
#include "store/fpstore.h"
#include "store/fpstoreOperations.h"

using fpstore_detail::GroupPtr;

namespace {

/// The longest id the molecule table's ID field holds (it keeps a terminating NUL).
constexpr int kMostIdBytes = static_cast<int>(sizeof(TMolData::id)) - 1;
/// Words converted per read (about 8 MB).
constexpr hsize_t kBatchWords = hsize_t(1) << 20;

enum class WordKind { Records, ClusterFingerprints, Members };

// A new word dataset of `words` words with the chunks its kind gets when written by the store.
H5::DataSet createWords(H5::Group& group, const std::string& name, hsize_t words, const FingerprintLayout& layout,
                        WordKind kind) {
    const hsize_t chunk =
        kind == WordKind::Records       ? utils::wordChunkLength(words, layout.recordWords, true)
        : kind == WordKind::Members     ? utils::wordChunkLength(words, layout.recordWords, false,
                                                                 fileformat::kMaxMemberChunkBytes)
                                        : utils::wordChunkLength(words, layout.recordWords, false);
    H5::DSetCreatPropList props;
    hsize_t chunkDims[1] = {chunk};
    props.setChunk(1, chunkDims);
    props.setFletcher32();
    hsize_t extent[1] = {words};
    hsize_t maxExtent[1] = {H5S_UNLIMITED};
    H5::DataSpace space(1, extent, maxExtent);
    return group.createDataSet(name, H5::PredType::NATIVE_UINT64, space, props);
}

// Rewrites the compact fingerprints of dataset `name` with the wider layout: the id words get
// zero words after them; a cluster fingerprint's word 0, the end of its members in words, is
// counted in the wider records.
void widenWords(H5::Group& group, const std::string& name, const FingerprintLayout& from, const FingerprintLayout& to,
                WordKind kind) {
    if (!utils::nameExists(&group, name)) return;
    const hsize_t words = utils::checkedWordDatasetSize(&group, name, from.recordWords);
    const hsize_t records = words / from.recordWords;
    const std::string widened = name + "_widened";
    if (utils::nameExists(&group, widened)) group.unlink(widened);
    H5::DataSet target = createWords(group, widened, records * to.recordWords, to, kind);
    H5::DataSet source = group.openDataSet(name);
    const hsize_t batchRecords = std::max<hsize_t>(1, kBatchWords / from.recordWords);
    std::vector<uint64_t> in, out;
    for (hsize_t first = 0; first < records; first += batchRecords) {
        const hsize_t count = std::min(batchRecords, records - first);
        in.resize(count * from.recordWords);
        out.assign(count * to.recordWords, 0);
        utils::readWordsAt(source, first * from.recordWords, in.size(), in.data());
        for (hsize_t r = 0; r < count; ++r) {
            const uint64_t* record = in.data() + r * from.recordWords;
            uint64_t* wide = out.data() + r * to.recordWords;
            std::copy(record, record + from.idWords, wide);
            std::copy(record + from.idWords, record + from.recordWords, wide + to.idWords);
            if (kind == WordKind::ClusterFingerprints) {
                if (record[0] % from.recordWords != 0)
                    throw std::runtime_error(utils::invalidObjectMessage(
                        utils::objectPath(source), "cluster " + std::to_string(first + r) + " ends its members at word " +
                                                       std::to_string(record[0]) + ", inside a record"));
                wide[0] = record[0] / from.recordWords * to.recordWords;
            }
        }
        utils::writeWordsAt(target, first * to.recordWords, out.size(), out.data());
    }
    source.close();
    target.close();
    group.unlink(name);
    group.move(widened, name);
}

}  // namespace

int FingerprintStore::idCapacity() const {
    return static_cast<int>(std::min<size_t>(_molIdOffset * sizeof(uint64_t), sizeof(TMolData::id))) - 1;
}

int FingerprintStore::widenIds(int maxChars, bool publish) {
    _requireWritable("widen ids");
    if (maxChars < 1 || maxChars > kMostIdBytes)
        throw std::invalid_argument("ids of " + std::to_string(maxChars) + " bytes cannot be stored: a store takes ids of 1 to " +
                                    std::to_string(kMostIdBytes) + " bytes (UTF-8)");
    checkLayout();
    if (maxChars <= idCapacity()) return idCapacity();
    // Whole words that hold maxChars bytes and the terminating NUL.
    const size_t idWords = (static_cast<size_t>(maxChars) + 1 + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    _transaction("widen ids", publish, [&] { _widenIds(idWords); });
    return idCapacity();
}

void FingerprintStore::_widenIds(size_t idWords) {
    const FingerprintLayout from = layout();
    FingerprintLayout to = from;
    to.idWords = idWords;
    to.popcountIndex = to.idWords + to.fpWords;
    to.recordWords = to.popcountIndex + 1;
    const int molIdMaxLength = static_cast<int>(idWords * sizeof(uint64_t)) - 1;
    const std::string why = fileformat::layoutProblem(molIdMaxLength, to);
    if (!why.empty()) throw std::logic_error("widened layout: " + why);

    // The record offsets of the table, checked before anything is written.
    std::vector<int> popcounts;
    std::vector<hsize_t> fpIndexes;
    _molDataTable->readLocations(popcounts, fpIndexes);
    for (hsize_t row = 0; row < fpIndexes.size(); ++row) {
        if (fpIndexes[row] % from.recordWords != 0)
            throw std::runtime_error(utils::invalidObjectMessage(
                "/" + MolDataTable::table_name, "row " + std::to_string(row) + " points at word " +
                                                    std::to_string(fpIndexes[row]) + ", which does not start a record"));
        fpIndexes[row] = fpIndexes[row] / from.recordWords * to.recordWords;
    }

    // Every bin group, listed or not, so that no record is left in the old layout.
    std::vector<int> bins;
    GroupPtr binsGroup;
    if (utils::nameExists(_root_group, _popCountBinsGroupName)) {
        binsGroup.reset(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
        for (const std::string& name : utils::linkNames(*binsGroup)) {
            int popcount = 0;
            if (fileformat::parseBinGroupName(name, popcount)) bins.push_back(popcount);
        }
    }
    std::sort(bins.begin(), bins.end());
    std::vector<uint64_t> records(bins.size());
    uint64_t total = 0;
    for (size_t i = 0; i < bins.size(); ++i) {
        GroupPtr binGroup(utils::createOrOpenGroup(binsGroup.get(), _getPopCountGroupName(bins[i])));
        records[i] = utils::checkedWordDatasetSize(binGroup.get(), fileformat::kCfpData, from.recordWords) / from.recordWords;
        total += records[i];
    }

    _writeStarted = true;
    uint64_t done = 0;
    messages::progressEvent(messages::kStageWiden, 0, total);
    for (size_t i = 0; i < bins.size(); ++i) {
        GroupPtr binGroup(utils::createOrOpenGroup(binsGroup.get(), _getPopCountGroupName(bins[i])));
        widenWords(*binGroup, fileformat::kCfpData, from, to, WordKind::Records);
        if (utils::nameExists(binGroup.get(), _clustersGroupName)) {
            H5::Group clusters = binGroup->openGroup(_clustersGroupName);
            widenWords(clusters, fileformat::kClusterFp, from, to, WordKind::ClusterFingerprints);
            widenWords(clusters, fileformat::kClusterMembers, from, to, WordKind::Members);
        }
        if (binGroup->attrExists(fileformat::kClusteredWordsAttr)) {
            const unsigned long clusteredWords =
                utils::get_scaler_attribute<unsigned long>(binGroup.get(), fileformat::kClusteredWordsAttr);
            utils::set_scaler_attribute<unsigned long>(binGroup.get(), fileformat::kClusteredWordsAttr,
                                                       H5::PredType::NATIVE_UINT64,
                                                       clusteredWords / from.recordWords * to.recordWords);
        }
        done += records[i];
        if (done < total) messages::progressEvent(messages::kStageWiden, done, total);  // the last waits for the table
    }
    _molDataTable->writeFpIndexes(fpIndexes, 0);
    fileformat::writeLayout(*_root_group, molIdMaxLength, to);
    _molIdMaxLength = molIdMaxLength;
    _molIdOffset = to.idWords;
    _CFPPopCountIndex = to.popcountIndex;
    _CFPSize = to.recordWords;
    messages::progressEvent(messages::kStageWiden, total, total);
}
