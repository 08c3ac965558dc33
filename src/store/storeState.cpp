/*
 * Describes a store file without loading any fingerprint. describeStore checks that the file
 * exists, opens it read-only and reads the root header, refusing a file without the magic mark, of
 * an unsupported version or with an unreadable root attribute. It then fills a StoreState from the
 * header, the molecule table's row count, the data column specs and the popcount bin list. Only
 * when the store has bins does it validate the fingerprint layout and ask binIsClustered about
 * each bin. Each bin that fails that test goes into unclusteredBins.
 */
#include "store/storeState.h"

#include <H5Cpp.h>
#include <hdf5_hl.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>

#include "format/fileFormat.h"
#include "format/h5_utils.h"
#include "format/rootHeader.h"
#include "store/fileTransaction.h"
#include "store/fpstore.h"

namespace {

// HDF5 throws its own exception type on a failed open; it is turned into std::runtime_error here
// so callers only see the message with the file name.
std::unique_ptr<H5::H5File> openReadOnly(const std::string& filename) {
    try {
        return std::make_unique<H5::H5File>(filename, H5F_ACC_RDONLY);
    } catch (const H5::Exception& e) {
        // HDF5 reports a lock held by another process only as a failed open.
        const std::string reason =
            utils::fileLockConflicts(filename, false) ? "another process is writing the file" : e.getDetailMsg();
        throw std::runtime_error("cannot open '" + filename + "': " + reason);
    }
}

// A store without a molecule table counts as holding no molecules rather than as damaged.
uint64_t moleculeCount(H5::Group& root) {
    if (!utils::nameExists(&root, fileformat::kMoleculeTable)) return 0;
    hsize_t fields = 0, records = 0;
    // H5TBget_table_info returns a negative value on failure; records receives the table's row
    // count.
    if (H5TBget_table_info(root.getId(), fileformat::kMoleculeTable, &fields, &records) < 0)
        throw std::runtime_error(utils::invalidObjectMessage(std::string("/") + fileformat::kMoleculeTable,
                                                             "its table information cannot be read"));
    return records;
}

// Whether a search finds the bin's molecules through its clusters, as the loader decides: the bin
// is marked clustered (its threshold attribute) and its clusters were made from all its records.
bool binIsClustered(H5::Group* binsGroup, int popcount, const FingerprintLayout& layout) {
    // A null binsGroup, or one with no group for this popcount, makes every such bin count as
    // unclustered.
    const std::string name = fileformat::binGroupName(popcount);
    if (binsGroup == nullptr || !utils::nameExists(binsGroup, name)) return false;
    H5::Group binGroup = binsGroup->openGroup(name);
    // A missing threshold attribute means the bin was never marked clustered, so the coverage
    // check, which needs the layout, is skipped.
    if (!binGroup.attrExists(fileformat::kThresholdAttr)) return false;
    return utils::binClustersCoverRecords(&binGroup, layout);
}

}  // namespace

StoreState describeStore(const std::string& filename) {
    struct stat info;
    // stat runs before the open so that a missing file raises FileNotFoundException and not the
    // open's runtime_error.
    if (stat(filename.c_str(), &info) != 0) throw FileNotFoundException(databaseFileNotFoundMessage(filename));
    std::unique_ptr<H5::H5File> file = openReadOnly(filename);
    H5::Group root = file->openGroup("/");

    const fileformat::RootHeader header = fileformat::readRootHeader(root);
    if (!header.hasMagic) throw std::runtime_error("The input h5 file is not created by kelvaro!");
    const std::string version = fileformat::versionProblem(header);
    if (!version.empty()) throw std::runtime_error("The input h5 file '" + filename + "' " + version);
    if (!header.unreadable.empty())
        throw std::runtime_error("The input h5 file '" + filename + "' has a root attribute \"" +
                                 header.unreadable.front() + "\" that cannot be read");

    StoreState state;
    state.formatVersion = header.formatVersion;
    state.threshold = header.threshold;
    state.fpParams = header.fpParams;
    state.shardIdentity = header.shardIdentity;
    state.libraryIdentity = header.libraryIdentity;
    state.molecules = moleculeCount(root);
    state.columns = moleculecolumns::readSpecs(root);
    const std::string listPath = std::string("/") + fileformat::kPopCountArray;
    // An absent popcount array leaves bins empty, since readDataSetFromH5 returns false without
    // touching its output.
    utils::readDataSetFromH5<int>(&root, fileformat::kPopCountArray, H5::PredType::NATIVE_INT, state.bins);
    const std::string listProblem = fileformat::binListProblem(state.bins);
    if (!listProblem.empty()) throw std::runtime_error(utils::invalidObjectMessage(listPath, listProblem));
    // With no bins there is nothing to test for clustering, so an invalid layout in a store
    // without bins goes unreported here.
    if (state.bins.empty()) return state;

    // Telling whether clusters cover a bin's records takes the record size.
    const std::string layoutWhy = fileformat::layoutProblem(header.molIdMaxLength, header.layout);
    if (!layoutWhy.empty())
        throw std::runtime_error("The input h5 file '" + filename + "' has an invalid fingerprint layout: " + layoutWhy);
    // binsGroup stays null when the bins group is absent; binIsClustered then reports every listed
    // bin as unclustered.
    std::unique_ptr<H5::Group> binsGroup;
    if (utils::nameExists(&root, fileformat::kPopCountBinsGroup))
        binsGroup = std::make_unique<H5::Group>(root.openGroup(fileformat::kPopCountBinsGroup));
    for (int popcount : state.bins) {
        if (!binIsClustered(binsGroup.get(), popcount, header.layout)) state.unclusteredBins.push_back(popcount);
    }
    return state;
}
