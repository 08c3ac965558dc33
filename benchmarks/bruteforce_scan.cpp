// Brute-force similarity scan over every fingerprint of a store, with the project's own
// AND-popcount kernel: the baseline the search benchmarks compare kelvaro's searches with.
//
// Usage: bruteforce_scan STORE.h5 QUERIES.txt [--repeat R] [--plain-kernel] [--cpu-time] [--from-file]
//                        [--metric tanimoto|dice|tversky --alpha A --beta B] CASE...
//   QUERIES.txt  one fingerprint bit string per line ("0"/"1", as the store takes them)
//   CASE         THRESHOLD[:LIMIT], LIMIT 0 (the default) keeping every hit
//
// All fingerprints are copied into one contiguous array (fingerprint words only, popcounts
// beside them); loading is not part of the per-query times. For every case and query the
// whole array is scanned, hits whose score (Similarity::score of the coefficient, Tanimoto by
// default) reaches the threshold are kept, sorted best first and cut to LIMIT. Output, one tab-separated line per case:
//   RESULT  threshold  limit  median_ms  mean_ms  hit_counts  lowest_kept_scores  per_query_ms
// (lists comma-separated, in query order; a query's time is the best of R runs; --cpu-time times
// the thread's CPU time instead of the wall clock, which a busy machine inflates).
//
// --from-file: the floor of a disk-mode search instead. For every query the member arrays of the
// popcount bins that can hold a hit (Similarity::binBound of the coefficient >= threshold; every
// bin for a top-k case at threshold 0) are read from the file whole, each chunk's checksum checked, with
// the disk mode's own reader (src/store/memberBlocks.h: runs of chunks that lie end to end in one
// call), then scanned as above; the reads are part of the query's time.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "store/fpstore.h"
#include "store/memberBlocks.h"
#include "format/h5_utils.h"
#include "search/searchKernels.h"
#include "common/similarity.h"
#include "common/utils.h"

namespace {

struct Case {
    float threshold;
    int limit;  ///< 0 = all hits
};

struct Library {
    size_t words = 0;                ///< fingerprint words per molecule
    std::vector<uint64_t> fps;       ///< count x words, contiguous
    std::vector<uint32_t> popcount;  ///< one per molecule
    size_t skippedEmpty = 0;         ///< vacated or empty rows left out
    size_t count() const { return popcount.size(); }
};

Library loadLibrary(const std::string& path) {
    FingerprintStore store(path, 15, "r", 0, "", "", 0.2f, "memory", false);
    Library lib;
    lib.words = store._fpSize;
    const size_t cfpSize = store._CFPSize;
    const size_t idWords = store._molIdOffset;
    const size_t popIndex = store._CFPPopCountIndex;
    if (store._popCountBins.empty()) return lib;
    std::unique_ptr<H5::Group> bins(utils::createOrOpenGroup(store._root_group, store._popCountBinsGroupName));
    std::vector<uint64_t> buffer;
    for (int popCount : store._popCountBins) {
        std::unique_ptr<H5::Group> bin(utils::createOrOpenGroup(bins.get(), store._getPopCountGroupName(popCount)));
        const hsize_t total = utils::sizeOfFingerPrintDatasetInH5(bin.get(), "cfpData");
        buffer.resize(total);
        if (total > 0) utils::getFingerprintFromIndex(bin.get(), "cfpData", 0, total, buffer.data());
        for (size_t row = 0; row + cfpSize <= total; row += cfpSize) {
            const uint64_t* cfp = buffer.data() + row;
            if (cfp[popIndex] == 0) {
                ++lib.skippedEmpty;
                continue;
            }
            lib.fps.insert(lib.fps.end(), cfp + idWords, cfp + idWords + lib.words);
            lib.popcount.push_back(static_cast<uint32_t>(cfp[popIndex]));
        }
        bin->close();
    }
    bins->close();
    store.close();
    return lib;
}

std::vector<std::vector<uint64_t>> loadQueries(const std::string& path, size_t words) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read queries from '" + path + "'");
    std::vector<std::vector<uint64_t>> queries;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        // The store's own parser: same bit order and word layout as the stored fingerprints.
        std::vector<uint64_t> cfp(1 + words + 1);
        utils::BitStrToCompactFPArray(line, "q", cfp.data(), 1, static_cast<int>(cfp.size()));
        queries.emplace_back(cfp.begin() + 1, cfp.end());  // words, then the popcount
    }
    return queries;
}

Case parseCase(const std::string& text) {
    Case scanCase{0.0f, 0};
    const size_t colon = text.find(':');
    scanCase.threshold = std::stof(text.substr(0, colon));
    if (colon != std::string::npos) scanCase.limit = std::stoi(text.substr(colon + 1));
    return scanCase;
}

using Hit = std::pair<float, uint32_t>;  // similarity, row

bool useCpuTime = false;
Similarity coefficient;

double nowMs() {
    if (useCpuTime) {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The same AND-popcount kernel as the searches use (the AVX-512 one where the processor has it),
// or with --plain-kernel the plain popcnt one.
kernels::CommonPopcountsFn scanKernel = kernels::bestCommonPopcounts();

void scan(const Library& lib, const std::vector<uint64_t>& query, const Case& scanCase, std::vector<Hit>& hits) {
    hits.clear();
    const uint64_t* q = query.data();
    const uint64_t qPop = query[lib.words];
    const size_t n = lib.count();
    static std::vector<uint64_t> commons;
    commons.resize(n);
    scanKernel(q, lib.fps.data(), n, lib.words, lib.words, commons.data());
    for (size_t i = 0; i < n; ++i) {
        const uint64_t common = commons[i];
        const float sim = coefficient.score(common, qPop, lib.popcount[i]);
        if (sim >= scanCase.threshold) hits.emplace_back(sim, static_cast<uint32_t>(i));
    }
    auto better = [](const Hit& a, const Hit& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; };
    if (scanCase.limit > 0 && static_cast<size_t>(scanCase.limit) < hits.size()) {
        std::partial_sort(hits.begin(), hits.begin() + scanCase.limit, hits.end(), better);
        hits.resize(static_cast<size_t>(scanCase.limit));
    } else {
        std::sort(hits.begin(), hits.end(), better);
    }
}

/// The store's member arrays, read again for every query (--from-file).
struct FileLibrary {
    std::unique_ptr<H5::H5File> file;
    std::unique_ptr<memberblocks::MemberBlockReader> reader;
    std::vector<std::pair<int, uint64_t>> binWords;  ///< (popcount, member words) of the bins with members
    size_t words = 0, cfpSize = 0, idWords = 0;
    std::vector<uint64_t> buffer;
    std::vector<uint64_t> commons;
};

void scanFile(FileLibrary& lib, const std::vector<uint64_t>& query, const Case& scanCase, std::vector<Hit>& hits) {
    hits.clear();
    const uint64_t qPop = query[lib.words];
    uint32_t row = 0;  // a running number across bins, for ties
    for (const auto& [popCount, total] : lib.binWords) {
        const uint64_t p = static_cast<uint64_t>(popCount);
        if (coefficient.binBound(qPop, p) < scanCase.threshold) continue;
        lib.buffer.resize(total);
        lib.reader->read(popCount, 0, total, lib.buffer.data());
        const size_t n = total / lib.cfpSize;
        lib.commons.resize(n);
        scanKernel(query.data(), lib.buffer.data() + lib.idWords, n, lib.cfpSize, lib.words, lib.commons.data());
        for (size_t i = 0; i < n; ++i, ++row) {
            const float sim = coefficient.score(lib.commons[i], qPop, p);
            if (sim >= scanCase.threshold) hits.emplace_back(sim, row);
        }
    }
    auto better = [](const Hit& a, const Hit& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; };
    if (scanCase.limit > 0 && static_cast<size_t>(scanCase.limit) < hits.size()) {
        std::partial_sort(hits.begin(), hits.begin() + scanCase.limit, hits.end(), better);
        hits.resize(static_cast<size_t>(scanCase.limit));
    } else {
        std::sort(hits.begin(), hits.end(), better);
    }
}

template <typename T>
std::string joined(const std::vector<T>& values, const char* format) {
    std::string out;
    char cell[64];
    for (size_t i = 0; i < values.size(); ++i) {
        std::snprintf(cell, sizeof(cell), format, values[i]);
        if (i) out += ',';
        out += cell;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    int repeat = 1;
    bool fromFile = false;
    std::string metric = "tanimoto";
    double alpha = 1.0, beta = 1.0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--metric" && i + 1 < argc) {
            metric = argv[++i];
        } else if (arg == "--alpha" && i + 1 < argc) {
            alpha = std::atof(argv[++i]);
        } else if (arg == "--beta" && i + 1 < argc) {
            beta = std::atof(argv[++i]);
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--cpu-time") {
            useCpuTime = true;
        } else if (arg == "--from-file") {
            fromFile = true;
        } else if (arg == "--plain-kernel") {
            scanKernel = kernels::commonPopcountsScalar;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() < 3) {
        std::cerr << "usage: " << argv[0] << " STORE.h5 QUERIES.txt [--repeat R] [--plain-kernel] [--cpu-time] [--from-file]"
                     " [--metric tanimoto|dice|tversky --alpha A --beta B] THRESHOLD[:LIMIT]...\n";
        return 2;
    }
    try {
        if (metric == "dice") {
            coefficient = Similarity::dice();
        } else if (metric == "tversky") {
            coefficient = Similarity::tversky(alpha, beta);
        } else if (metric != "tanimoto") {
            throw std::invalid_argument("unknown metric " + metric);
        }
        utils::silenceHdf5ErrorPrinting();
        const auto t0 = std::chrono::steady_clock::now();
        const Library lib = loadLibrary(positional[0]);
        const double loadMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const auto queries = loadQueries(positional[1], lib.words);
        FileLibrary fileLib;
        if (fromFile) {
            FingerprintStore store(positional[0], 15, "r", 0, "", "", 0.2f, "memory", false);
            fileLib.words = store._fpSize;
            fileLib.cfpSize = store._CFPSize;
            fileLib.idWords = store._molIdOffset;
            const std::vector<int> popCounts = store._popCountBins;
            store.close();
            fileLib.file = std::make_unique<H5::H5File>(positional[0], H5F_ACC_RDONLY);
            fileLib.reader = std::make_unique<memberblocks::MemberBlockReader>(*fileLib.file);
            H5::Group bins = fileLib.file->openGroup(fileformat::kPopCountBinsGroup);
            for (int popCount : popCounts) {
                std::unique_ptr<H5::Group> bin(
                    utils::createOrOpenGroup(&bins, fileformat::kBinGroupPrefix + std::to_string(popCount)));
                if (!bin->nameExists(fileformat::kClustersGroup)) continue;
                std::unique_ptr<H5::Group> clusters(utils::createOrOpenGroup(bin.get(), fileformat::kClustersGroup));
                if (!clusters->nameExists(fileformat::kClusterMembers)) continue;
                const hsize_t total = utils::sizeOfFingerPrintDatasetInH5(clusters.get(), fileformat::kClusterMembers);
                if (total == 0) continue;
                fileLib.reader->addBin(popCount, *clusters, fileformat::kClusterMembers);
                fileLib.binWords.emplace_back(popCount, total);
            }
        }
        std::cout << "# fingerprints " << lib.count() << " (empty rows left out: " << lib.skippedEmpty
                  << "), queries " << queries.size() << ", load " << loadMs << " ms\n";

        std::vector<Hit> hits;
        for (size_t s = 2; s < positional.size(); ++s) {
            const Case scanCase = parseCase(positional[s]);
            std::vector<double> ms(queries.size());
            std::vector<long> counts(queries.size());
            std::vector<double> lowest(queries.size());
            for (size_t q = 0; q < queries.size(); ++q) {
                double best = 1e300;
                for (int r = 0; r < repeat; ++r) {
                    const double start = nowMs();
                    if (fromFile) {
                        scanFile(fileLib, queries[q], scanCase, hits);
                    } else {
                        scan(lib, queries[q], scanCase, hits);
                    }
                    const double elapsed = nowMs() - start;
                    best = std::min(best, elapsed);
                }
                ms[q] = best;
                counts[q] = static_cast<long>(hits.size());
                lowest[q] = hits.empty() ? -1.0 : hits.back().first;
            }
            std::vector<double> sorted = ms;
            std::sort(sorted.begin(), sorted.end());
            double median = 0.0, mean = 0.0;
            if (!sorted.empty()) {
                const size_t m = sorted.size() / 2;
                median = sorted.size() % 2 ? sorted[m] : 0.5 * (sorted[m - 1] + sorted[m]);
                for (double v : sorted) mean += v;
                mean /= static_cast<double>(sorted.size());
            }
            std::cout << "RESULT\t" << scanCase.threshold << '\t' << scanCase.limit << '\t' << median << '\t' << mean << '\t'
                      << joined(counts, "%ld") << '\t' << joined(lowest, "%.9g") << '\t' << joined(ms, "%.5f")
                      << '\n';
        }
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << '\n';
        return 1;
    } catch (const H5::Exception& e) {
        std::cerr << "HDF5 error: " << e.getFuncName() << ": " << e.getDetailMsg() << '\n';
        return 1;
    }
    return 0;
}
