// The format module: the root header written and read back through the plain HDF5 API, the
// format version gate of every reader (store, engine, checker), and the sanity checks of the
// layout values, the bin list and the bin group names.

#include <gtest/gtest.h>

#include <H5Cpp.h>

#include <climits>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "format/fileFormat.h"
#include "format/h5_utils.h"
#include "format/rootHeader.h"
#include "query_texts.h"
#include "search/searchEngine.h"
#include "store/fpstore.h"
#include "store/storeCheck.h"
#include "store/storeState.h"
#include "test_fixtures.h"

namespace {

// Each test gets a path for its store file under the temporary directory that TempDirTest
// provides.
class RootHeaderTest : public kelvaro_test::TempDirTest {
  protected:
    // Several tests open files with missing or mistyped attributes on purpose. Silencing here
    // keeps the HDF5 error stack out of the test output.
    static void SetUpTestSuite() { utils::silenceHdf5ErrorPrinting(); }

    void SetUp() override {
        TempDirTest::SetUp();
        path_ = file("store.h5");
    }

    // A clustered store of three molecules in two bins.
    void buildStore() {
        // The arguments are id length 15, mode "w", 128 bits, a JSON fpParams text, an info text
        // and threshold 0.6. NewFileCarriesEveryFieldAndTheCurrentVersion later reads each of
        // these back.
        FingerprintStore store(path_, 15, "w", 128, "{\"type\": \"test\"}", "header test", 0.6f, "memory", false);
        // The molecules have 64, 63 and 10 set bits. The query in the version test equals a's
        // text, so at threshold 1.0 only "a" is a hit.
        store.AppendFingerprints({{"a", std::string(64, '1') + std::string(64, '0'), "C"},
                                  {"b", std::string(63, '1') + std::string(65, '0'), "CC"},
                                  {"c", std::string(10, '1') + std::string(118, '0'), "CCC"}});
        // Clustering output on standard output is captured and thrown away.
        testing::internal::CaptureStdout();
        store.performInnerClusteringAndWrite();
        testing::internal::GetCapturedStdout();
        store.close();
    }

    // Changes the root of the store file with plain HDF5 calls.
    void editRoot(const std::function<void(H5::Group&)>& edit) {
        // The file closes when this function returns, so a reader opened afterwards sees the
        // edits.
        H5::H5File file(path_, H5F_ACC_RDWR);
        H5::Group root = file.openGroup("/");
        edit(root);
    }

    fileformat::RootHeader readHeader() {
        H5::H5File file(path_, H5F_ACC_RDONLY);
        H5::Group root = file.openGroup("/");
        return fileformat::readRootHeader(root);
    }

    std::string path_;
};

// Any existing attribute is removed first, because HDF5 refuses to create an attribute under a
// name already in use. The value is written from a long long in memory, and HDF5 converts it to
// the file type given by `type`.
void setIntAttribute(H5::Group& root, const std::string& name, const H5::PredType& type, long long value) {
    if (root.attrExists(name)) root.removeAttr(name);
    H5::Attribute attribute = root.createAttribute(name, type, H5::DataSpace(H5S_SCALAR));
    attribute.write(H5::PredType::NATIVE_LLONG, &value);
}

// The version must be stored as a 4-byte integer holding 1, not just read back as 1 by a
// converting reader.
TEST_F(RootHeaderTest, NewFileCarriesEveryFieldAndTheCurrentVersion) {
    buildStore();
    {
        H5::H5File file(path_, H5F_ACC_RDONLY);
        H5::Attribute version = file.openGroup("/").openAttribute(fileformat::kFormatVersionAttr);
        EXPECT_EQ(version.getTypeClass(), H5T_INTEGER);
        EXPECT_EQ(version.getIntType().getSize(), 4u);
        int value = 0;
        version.read(H5::PredType::NATIVE_INT, &value);
        EXPECT_EQ(value, 1);
    }
    const fileformat::RootHeader header = readHeader();
    EXPECT_TRUE(header.hasMagic);
    EXPECT_EQ(header.formatVersion, 1);
    EXPECT_EQ(header.molIdMaxLength, 15);
    // The expected layout is derived the same way the store derives it: from the 15-character id
    // length and the 128 bits.
    EXPECT_EQ(header.layout, FingerprintLayout::forSizes(15, 128));
    EXPECT_FLOAT_EQ(header.threshold, 0.6f);
    EXPECT_EQ(header.fpParams, "{\"type\": \"test\"}");
    EXPECT_EQ(header.info, "header test");
    EXPECT_TRUE(header.missing.empty());
    EXPECT_TRUE(header.unreadable.empty());
    // An empty text from either check means the header has no problem.
    EXPECT_EQ(fileformat::versionProblem(header), "");
    EXPECT_EQ(fileformat::layoutProblem(header.molIdMaxLength, header.layout), "");
}

TEST_F(RootHeaderTest, WriterRoundTripsThroughTheReader) {
    fileformat::RootHeader written;
    written.formatVersion = 7;  // ignored: a writer writes the version it knows
    written.molIdMaxLength = 63;
    written.layout = FingerprintLayout::forSizes(63, 2048);
    written.threshold = 0.35f;
    written.fpParams = "P";
    written.info = "I";
    {
        H5::H5File file(path_, H5F_ACC_TRUNC);
        H5::Group root = file.openGroup("/");
        // The header is written into a bare, freshly truncated file with no bins. This shows the
        // writer needs nothing else in the file.
        fileformat::writeRootHeader(root, written);
    }
    fileformat::RootHeader read = readHeader();
    EXPECT_TRUE(read.hasMagic);
    // The reader returns the writer's own version, kFormatVersion, rather than the 7 put in the
    // struct.
    EXPECT_EQ(read.formatVersion, fileformat::kFormatVersion);
    EXPECT_EQ(read.molIdMaxLength, 63);
    EXPECT_EQ(read.layout, written.layout);
    EXPECT_FLOAT_EQ(read.threshold, 0.35f);
    EXPECT_EQ(read.fpParams, "P");
    EXPECT_EQ(read.info, "I");

    // writeInfo and writeThreshold each replace one attribute of an existing root and leave the
    // others alone. fpParams is checked below to confirm this.
    editRoot([](H5::Group& root) {
        fileformat::writeInfo(root, "J");
        fileformat::writeThreshold(root, 0.9f);
    });
    read = readHeader();
    EXPECT_EQ(read.info, "J");
    EXPECT_FLOAT_EQ(read.threshold, 0.9f);
    EXPECT_EQ(read.fpParams, "P");
}

// Four attributes are removed, but only the molIdMaxLength and fpSize attributes count as missing.
// A missing info or version attribute gets a default value instead of a listing.
TEST_F(RootHeaderTest, AbsentAndUnreadableAttributesAreListedNotThrown) {
    buildStore();
    editRoot([](H5::Group& root) {
        for (const char* name : {fileformat::kFpSizeAttr, fileformat::kMolIdMaxLengthAttr, fileformat::kInfoAttr,
                                 fileformat::kFormatVersionAttr})
            root.removeAttr(name);
        // An integer attribute replaced by text is not missing but unreadable.
        utils::set_string_attribute(&root, fileformat::kCfpSizeAttr, "nineteen");
    });
    const fileformat::RootHeader header = readHeader();
    // The list follows the reader's order, not the order the attributes were removed in.
    EXPECT_EQ(header.missing, (std::vector<std::string>{fileformat::kMolIdMaxLengthAttr, fileformat::kFpSizeAttr}));
    EXPECT_EQ(header.unreadable, std::vector<std::string>{fileformat::kCfpSizeAttr});
    // A file without a version attribute reads as kUnmarkedFormatVersion, which the version gate
    // accepts.
    EXPECT_EQ(header.formatVersion, fileformat::kUnmarkedFormatVersion);
    // With fpSize missing and CFPSize unreadable, the words they give are left at 0.
    EXPECT_EQ(header.layout.fpWords, 0u);
    EXPECT_EQ(header.layout.recordWords, 0u);
    // An absent info attribute reads as kAbsentText instead of failing the read.
    EXPECT_EQ(header.info, fileformat::kAbsentText);
    EXPECT_EQ(header.fpParams, "{\"type\": \"test\"}");
}

// ---------------------------------------------------------------- the version gate

struct VersionCase {
    std::string name;
    std::function<void(H5::Group&)> mark;
    std::string messagePart;  ///< empty: the file is read as it always was
};

// googletest finds this overload by argument-dependent lookup, so a failing case prints its name
// instead of raw struct bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class FormatVersionTest : public RootHeaderTest, public ::testing::WithParamInterface<VersionCase> {};

// Every reader must behave the same way: open an acceptable file normally, and refuse any other
// file with a runtime_error that names both the problem and the file.
TEST_P(FormatVersionTest, EveryReaderAcceptsKnownVersionsAndRefusesOthersByName) {
    const VersionCase& c = GetParam();
    buildStore();
    editRoot(c.mark);
    const std::string query = std::string(64, '1') + std::string(64, '0');

    // For the accepted cases describeStore reports version 1, even when the file carries no
    // version attribute at all. For the refused cases it throws before its check runs.
    std::vector<std::pair<std::string, std::function<void()>>> openers = {
        {"store r", [&] { FingerprintStore(path_, 15, "r", 0, "", "", 0.f, "memory", false); }},
        {"store a", [&] { FingerprintStore(path_, 15, "a", 0, "", "", 0.f, "memory", false); }},
        {"describeStore", [&] { EXPECT_EQ(describeStore(path_).formatVersion, 1); }},
    };
    for (const std::string mode : {"memory", "memory-stepped", "disk"}) {
        // mode is captured by value because the loop variable is gone by the time the lambdas run
        // in the loop below.
        openers.emplace_back("engine " + mode, [&, mode] {
            FPSearchEngine engine(path_, mode);
            // Exactly one hit, "a", shows the engine read the bins and not merely the header.
            const auto hits = kelvaro_test::searchText(engine, query, 1.0f, 5);
            ASSERT_EQ(hits.size(), 1u);
            EXPECT_EQ(std::get<0>(hits[0]), "a");
            engine.close();
        });
    }
    for (const auto& [name, open] : openers) {
        SCOPED_TRACE(name);
        if (c.messagePart.empty()) {
            EXPECT_NO_THROW(open());
            continue;
        }
        try {
            open();
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(path_), std::string::npos) << e.what();
        }
    }

    // The checker reports the version problem instead of throwing.
    const StoreCheckReport report = checkStore(path_, false);
    if (c.messagePart.empty()) {
        EXPECT_TRUE(report.ok());
        // googletest evaluates the streamed message only when the assertion fails. So front() is
        // never called on an empty list here.
        EXPECT_TRUE(report.problems.empty()) << report.problems.front();
        return;
    }
    // A refused version must be the only problem reported. No follow-on complaints may come from
    // the bins.
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_NE(report.problems[0].find(c.messagePart), std::string::npos) << report.problems[0];
    // Nothing a repair could rebuild: the file is left alone.
    const StoreCheckReport repaired = checkStore(path_, true);
    // A repair run on such a file changes nothing and still reports the file as not ok.
    EXPECT_TRUE(repaired.repaired.empty());
    EXPECT_FALSE(repaired.ok());
}

// Only the integer class and the value decide the outcome. A 1 stored in 64 bits is accepted; 99
// and 3 exceed the highest readable version, 2, named in the message; 0 is invalid; text and float
// are refused whatever they hold.
INSTANTIATE_TEST_SUITE_P(
    Versions, FormatVersionTest,
    ::testing::Values(
        VersionCase{"Current", [](H5::Group&) {}, ""},
        VersionCase{"Unmarked", [](H5::Group& root) { root.removeAttr(fileformat::kFormatVersionAttr); }, ""},
        VersionCase{"OneAsInt64",
                    [](H5::Group& root) {
                        // A wider integer type than the 4-byte type the writer uses is still read
                        // as version 1.
                        setIntAttribute(root, fileformat::kFormatVersionAttr, H5::PredType::STD_I64LE, 1);
                    },
                    ""},
        VersionCase{"Newer",
                    [](H5::Group& root) {
                        setIntAttribute(root, fileformat::kFormatVersionAttr, H5::PredType::STD_I64LE, 99);
                    },
                    "was written with store format version 99; this kelvaro reads versions up to 2"},
        VersionCase{"NextOne",
                    [](H5::Group& root) {
                        // 3 is the first version above the readable maximum of 2.
                        setIntAttribute(root, fileformat::kFormatVersionAttr, H5::PredType::NATIVE_INT, 3);
                    },
                    "was written with store format version 3; this kelvaro reads versions up to 2"},
        VersionCase{"Zero",
                    [](H5::Group& root) {
                        setIntAttribute(root, fileformat::kFormatVersionAttr, H5::PredType::NATIVE_INT, 0);
                    },
                    "invalid store format version 0"},
        VersionCase{"Text",
                    [](H5::Group& root) { utils::set_string_attribute(&root, fileformat::kFormatVersionAttr, "1"); },
                    "\"formatVersion\" that is not an integer"},
        VersionCase{"Float",
                    [](H5::Group& root) {
                        // 1.0 has the right value but not an integer type, so it is refused like
                        // the text "1".
                        utils::set_scaler_attribute<float>(&root, fileformat::kFormatVersionAttr,
                                                           H5::PredType::NATIVE_FLOAT, 1.0f);
                    },
                    "\"formatVersion\" that is not an integer"}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- layout, bin list, names

struct LayoutProblemCase {
    std::string name;
    int molIdMaxLength;
    FingerprintLayout layout;
    std::string problemPart;  ///< empty: usable
};

void PrintTo(const LayoutProblemCase& c, std::ostream* os) { *os << c.name; }

class LayoutProblemTest : public ::testing::TestWithParam<LayoutProblemCase> {};

TEST_P(LayoutProblemTest, NamesTheFirstBadValue) {
    const LayoutProblemCase& c = GetParam();
    // Only part of the message is compared. The check names the first bad value it finds.
    const std::string problem = fileformat::layoutProblem(c.molIdMaxLength, c.layout);
    if (c.problemPart.empty()) {
        EXPECT_EQ(problem, "");
    } else {
        EXPECT_NE(problem.find(c.problemPart), std::string::npos) << problem;
    }
}

// Setting each field directly bypasses forSizes, so the cases can build layouts whose values do
// not fit together.
FingerprintLayout layoutOf(size_t idWords, size_t fpWords, size_t popcountIndex, size_t recordWords) {
    FingerprintLayout layout;
    layout.idWords = idWords;
    layout.fpWords = fpWords;
    layout.popcountIndex = popcountIndex;
    layout.recordWords = recordWords;
    return layout;
}

// This is the largest size_t, the value that -1 wraps around to when converted to an unsigned
// count.
constexpr size_t kHuge = static_cast<size_t>(-1);

// The bad cases obey these rules: popcountIndex = idWords + fpWords, and recordWords =
// popcountIndex + 1. For example, (2, 16) needs index 18 and 19 record words, so 17 fails on the
// index and 20 fails on CFPSize. Id length 15 gives molIdOffset 2, while 23, -1 and INT_MAX do
// not.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutProblemTest,
    ::testing::Values(LayoutProblemCase{"Default", 15, FingerprintLayout::forSizes(15, 1024), ""},
                      LayoutProblemCase{"Widest", 63, FingerprintLayout::forSizes(63, 64 * 4096), ""},
                      LayoutProblemCase{"NoIdWords", 15, layoutOf(0, 16, 16, 17), "molIdOffset 0 is not between 1 and 8"},
                      LayoutProblemCase{"NegativeIdWords", 15, layoutOf(kHuge, 16, 15, 16), "molIdOffset"},
                      LayoutProblemCase{"NoFpWords", 15, layoutOf(2, 0, 2, 3), "fpSize 0 is not between"},
                      LayoutProblemCase{"HugeFpWords", 15, layoutOf(2, size_t(1) << 30, (size_t(1) << 30) + 2,
                                                                    (size_t(1) << 30) + 3),
                                        "fpSize 1073741824 is not between 1 and 33554431"},
                      // The sum is never formed from unchecked values: no wrap-around makes it match.
                      LayoutProblemCase{"WrappingSum", 15, layoutOf(2, kHuge - 1, 0, 1), "fpSize"},
                      LayoutProblemCase{"BadPopcountIndex", 15, layoutOf(2, 16, 17, 18), "CFPPopCountIndex 17 is not"},
                      LayoutProblemCase{"BadRecordWords", 15, layoutOf(2, 16, 18, 20), "CFPSize 20 is not"},
                      LayoutProblemCase{"NegativeIdLength", -1, FingerprintLayout::forSizes(15, 1024),
                                        "molIdMaxLength -1 does not give"},
                      LayoutProblemCase{"IdLengthAtIntMax", INT_MAX, FingerprintLayout::forSizes(15, 1024),
                                        "molIdMaxLength 2147483647 does not give molIdOffset 2"},
                      LayoutProblemCase{"IdLengthOfOtherWords", 23, FingerprintLayout::forSizes(15, 1024),
                                        "molIdMaxLength 23 does not give molIdOffset 2"}),
    [](const ::testing::TestParamInfo<LayoutProblemCase>& info) { return info.param.name; });

// An empty list is acceptable. Each bad list is named by its first fault: a negative value, a
// duplicate or an out-of-order pair.
TEST(BinListProblem, AcceptsStrictlyAscendingNonNegativeLists) {
    struct Case {
        std::vector<int> list;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{0, 3, 700}, ""},
        {{-2, 3}, "negative popcount -2"},
        {{3, 3}, "popcount 3 is listed twice"},
        {{5, 3}, "popcounts are not in ascending order"},
    };
    for (const Case& c : cases) EXPECT_EQ(fileformat::binListProblem(c.list), c.problem) << c.problem;
}

TEST(BinGroupName, ParsesOnlyTheNamesItWrites) {
    struct Case {
        std::string name;
        bool parsed;
        int popcount;
    };
    // Only plain decimal digits without a leading zero or sign, short enough for an int, are
    // accepted. A trailing suffix rejects the name.
    const std::vector<Case> cases = {
        {"popCountBin_0", true, 0},
        {"popCountBin_17", true, 17},
        {"popCountBin_123456789", true, 123456789},
        {"popCountBin_1234567890", false, 0},  // too many digits for an int
        {"popCountBin_017", false, 0},
        {"popCountBin_", false, 0},
        {"popCountBin_-1", false, 0},
        {"popCountBin_12_toBeRemove_AbC", false, 0},
        {"clusters", false, 0},
    };
    for (const Case& c : cases) {
        // The -7 sentinel shows that a failed parse leaves the output variable untouched.
        int popcount = -7;
        EXPECT_EQ(fileformat::parseBinGroupName(c.name, popcount), c.parsed) << c.name;
        if (c.parsed) {
            EXPECT_EQ(popcount, c.popcount) << c.name;
            // Writing the parsed popcount back gives exactly the same name, so each accepted name
            // maps to a single popcount.
            EXPECT_EQ(fileformat::binGroupName(popcount), c.name);
        } else {
            EXPECT_EQ(popcount, -7) << c.name;
        }
    }
}

}  // namespace
