#pragma once
// Crash-safe replacement of a store file and the exclusive writer lock.
//
// A writer never changes the published file in place: it works on a private copy in the same
// directory (a hidden temporary file) and publishes it with rename(2) after the data reached the
// disk. A kill or power loss therefore leaves either the old file or the new one, and readers that
// have the old file open keep reading the old inode undisturbed. Writers of one file exclude each
// other through flock(2) on a hidden lock file beside it; the kernel releases that lock when the
// process dies, so a killed writer never blocks the next one.

#include <string>

namespace utils {

/// Exclusive, non-blocking writer lock on a hidden lock file beside path.
class WriterLock {
  public:
    /// Throws std::runtime_error "another process is writing '<path>'" when the lock is held.
    /// With required = false a lock file that cannot be created (read-only directory) is skipped.
    WriterLock(const std::string& path, bool required);
    ~WriterLock();
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    bool held() const { return _fd >= 0; }

  private:
    int _fd = -1;
    std::string _lockPath;
};

/// Name of the lock file that guards path (hidden, same directory).
std::string writerLockPath(const std::string& path);

/// Prefix of the temporary working files of path (hidden, same directory).
std::string workingFilePrefix(const std::string& path);

/// Removes working files left behind by a writer that was killed. Call with the writer lock held.
void removeStaleWorkingFiles(const std::string& path);

/// A new, empty working file beside path (mode 0666 less the umask); returns its name.
std::string createWorkingFile(const std::string& path);

/// A working file beside path holding a byte copy of it (same permissions); returns its name.
std::string copyToWorkingFile(const std::string& path);

/// Makes workingFile durable and atomically puts it in place of path: fsync of the file,
/// rename over path, fsync of the directory. Throws std::runtime_error naming the step that failed.
void publishWorkingFile(const std::string& workingFile, const std::string& path);

/// Removes a working file; errors are ignored (nothing was published from it).
void discardWorkingFile(const std::string& workingFile);

/// True when another process holds a lock on path that conflicts with opening it for writing
/// (exclusive) or for reading (shared), as HDF5's own file locking would find.
bool fileLockConflicts(const std::string& path, bool forWriting);

}  // namespace utils
