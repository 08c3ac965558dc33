// Fixtures shared by the C++ tests: a private temporary directory and a chosen OpenMP
// thread count, each put back the way it was found when the test ends.

#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kelvaro_test {

// A directory of its own under $TMPDIR (or /tmp), removed with everything in it on destruction.
// A suite that shares one expensive file across its tests holds one from SetUpTestSuite on.
class TempDir {
  public:
    TempDir() {
        const char* tmp = std::getenv("TMPDIR");
        const std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelvaro-test-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) {
            path_ = buffer.data();
        } else {
            error_ = "cannot create a directory from " + pattern;
        }
    }
    ~TempDir() {
        // A directory that cannot be removed must not end the run from a destructor.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool created() const { return !path_.empty(); }
    // Why the directory could not be made; empty when created() holds.
    const std::string& error() const { return error_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
    std::string error_;
};

// Every test gets a fresh directory; it is removed after the test's TearDown, so a derived
// fixture can still close the files it holds there in its own TearDown.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(tempDir_.created()) << tempDir_.error(); }

    std::string file(const std::string& name) const { return tempDir_.file(name); }

  private:
    TempDir tempDir_;
};

// Sets the OpenMP thread count for a scope and puts the count found on entry back at its end.
class OmpThreadCount {
  public:
    OmpThreadCount() : saved_(omp_get_max_threads()) {}
    ~OmpThreadCount() { omp_set_num_threads(saved_); }
    OmpThreadCount(const OmpThreadCount&) = delete;
    OmpThreadCount& operator=(const OmpThreadCount&) = delete;

    void set(int threads) { omp_set_num_threads(threads); }

  private:
    int saved_;
};

// Tests that run with a thread count of their choosing call useThreads; the count in force
// before the test comes back when it ends, whether it passed, failed or was skipped.
class OmpThreadsTest : public ::testing::Test {
  protected:
    void useThreads(int threads) { threads_.set(threads); }

  private:
    OmpThreadCount threads_;
};

// The store's text form of a fingerprint: one '0' or '1' per bit, first bit first.
inline std::string bitText(const std::vector<bool>& bits) {
    std::string text(bits.size(), '0');
    for (size_t k = 0; k < bits.size(); ++k)
        if (bits[k]) text[k] = '1';
    return text;
}

}  // namespace kelvaro_test
