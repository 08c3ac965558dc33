/*
 * Builds the file-level steps behind crash-safe writing: hidden lock and working-file names beside
 * a store, the exclusive writer lock, new or copied working files, and publishing a working file
 * with fsync, rename and a directory fsync. splitPath and besideFile put every derived name in the
 * store's own directory, so that rename never has to cross filesystems. A writer must take its
 * WriterLock before calling removeStaleWorkingFiles, because the sweep unlinks every name with the
 * working prefix, including a file that a live writer is still using. fileLockConflicts probes
 * with a non-blocking flock, so that a failed open can be explained.
 */
#include "store/fileTransaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace utils {

namespace {

// Reads errno at the moment of the call, so callers must take the text before any other system
// call can overwrite it; fsyncPath does this before close.
std::string errnoText() { return std::strerror(errno); }

// Directory part ("." when there is none) and file name part of path.
std::pair<std::string, std::string> splitPath(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    // A slash at position 0 means the root directory: substr(0, 0) would give an empty directory
    // name that opendir and open cannot use. Examples: "d/s.h5" gives {"d", "s.h5"} and "/s.h5"
    // gives {"/", "s.h5"}.
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Keeps everything up to and including the last slash and appends name: besideFile("d/s.h5", ".x")
// gives "d/.x". With no slash it gives the bare name, relative to the current directory.
std::string besideFile(const std::string& path, const std::string& name) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

// Opens a new file name prefix + random suffix with O_EXCL; returns the descriptor and fills name.
int openUniqueFile(const std::string& prefix, std::string& name) {
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device device;
    // The seed mixes two random_device draws with the process id, so that two processes starting
    // at the same moment are unlikely to try the same names.
    std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device() ^ static_cast<uint64_t>(getpid()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = prefix;
        for (int i = 0; i < 12; ++i) candidate.push_back(alphabet[generator() % 36]);
        // O_EXCL makes open fail with EEXIST rather than reuse a file that another writer created
        // under the same name. The mode is 0666 less the umask.
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            name = candidate;
            return fd;
        }
        // Only EEXIST (the name is taken) leads to another of the 100 attempts. Any other error
        // would recur for every name, so it ends the call at once.
        if (errno != EEXIST)
            throw std::runtime_error("cannot create a working file beside '" + prefix + "...': " + errnoText());
    }
    throw std::runtime_error("cannot create a unique working file '" + prefix + "...'");
}

void fsyncPath(const std::string& path, int flags, const char* what) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("cannot open ") + what + " '" + path + "': " + errnoText());
    const int status = ::fsync(fd);
    // Captured before close, which may change errno, so that the message reports the fsync failure
    // itself. Status is checked only after close, so the descriptor is released on both paths.
    const std::string error = errnoText();
    ::close(fd);
    if (status != 0) throw std::runtime_error(std::string("fsync of ") + what + " '" + path + "' failed: " + error);
}

}  // namespace

std::string writerLockPath(const std::string& path) {
    // For "d/s.h5" this is a hidden name in "d": a dot, then "s.h5", then a fixed suffix. Every
    // writer of the same path derives the same name, which is what lets their flocks meet.
    return besideFile(path, "." + splitPath(path).second + ".kelvaro-lock");
}

std::string workingFilePrefix(const std::string& path) {
    // The random part is appended by openUniqueFile. removeStaleWorkingFiles rebuilds the same
    // prefix by hand, so the two must stay in step.
    return besideFile(path, "." + splitPath(path).second + ".kelvaro-tmp-");
}

WriterLock::WriterLock(const std::string& path, bool required) : _lockPath(writerLockPath(path)) {
    // The holder removes the lock file when it is done, so that no file is left beside the store.
    // A writer that opened the file just before it was removed would lock a name nobody else can
    // see: after locking, the file at the path must still be the one locked, or it starts again.
    for (;;) {
        // O_CREAT without O_EXCL: every writer opens the same lock file, whichever of them created
        // it.
        _fd = ::open(_lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (_fd < 0) {
            // With required false, a lock file that cannot be created leaves _fd at -1, so held()
            // reports false and the destructor does nothing.
            if (!required) return;
            throw std::runtime_error("cannot create the writer lock file '" + _lockPath + "': " + errnoText());
        }
        // LOCK_NB never waits. A flock belongs to the open file description, and every open()
        // makes a new one, so another store of this same process also gets EWOULDBLOCK.
        if (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(_fd);
            _fd = -1;
            if (error == EWOULDBLOCK)
                throw std::runtime_error("another process is writing '" + path +
                                         "' (or another open store of this process): close it first");
            throw std::runtime_error("cannot lock '" + _lockPath + "': " + std::strerror(error));
        }
        struct stat locked, named;
        // If stat fails because the file was unlinked, or if it names a different inode, the
        // locked file is orphaned. The loop then closes it and opens the name afresh.
        if (::fstat(_fd, &locked) == 0 && ::stat(_lockPath.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino)
            return;
        ::close(_fd);
        _fd = -1;
    }
}

WriterLock::~WriterLock() {
    // _fd is negative when the lock was skipped.
    if (_fd < 0) return;
    // Removed while still locked; closing the descriptor then releases the flock.
    ::unlink(_lockPath.c_str());
    ::close(_fd);
}

void removeStaleWorkingFiles(const std::string& path) {
    const auto [directory, fileName] = splitPath(path);
    const std::string prefix = "." + fileName + ".kelvaro-tmp-";
    DIR* dir = ::opendir(directory.c_str());
    // A directory that cannot be listed is not an error: no stale files are removed.
    if (dir == nullptr) return;
    while (dirent* entry = ::readdir(dir)) {
        // Matches by prefix only, so any working file of this path is removed, whatever its random
        // suffix.
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
            ::unlink(besideFile(path, entry->d_name).c_str());
    }
    ::closedir(dir);
}

std::string createWorkingFile(const std::string& path) {
    std::string name;
    const int fd = openUniqueFile(workingFilePrefix(path), name);
    ::close(fd);
    return name;
}

std::string copyToWorkingFile(const std::string& path) {
    const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) throw std::runtime_error("cannot open '" + path + "' to copy it: " + errnoText());
    struct stat info;
    if (::fstat(source, &info) != 0) {
        const std::string error = errnoText();
        ::close(source);
        throw std::runtime_error("cannot stat '" + path + "': " + error);
    }
    std::string name;
    int target = -1;
    try {
        // If no working file can be made, the source descriptor is closed before the exception
        // goes on.
        target = openUniqueFile(workingFilePrefix(path), name);
    } catch (...) {
        ::close(source);
        throw;
    }
    // Closes both descriptors and unlinks the partial copy, so that no half-written working file
    // stays behind. It always throws.
    auto fail = [&](const std::string& message) {
        ::close(source);
        ::close(target);
        ::unlink(name.c_str());
        throw std::runtime_error(message);
    };
    ::fchmod(target, info.st_mode & 07777);
    // Copies up to the size seen at open. Bytes appended after the fstat are not copied.
    off_t remaining = info.st_size;
    bool kernelCopy = true;
    while (remaining > 0) {
        ssize_t copied = -1;
        if (kernelCopy) {
            // With null offsets, copy_file_range advances both files' own offsets. A fallback to
            // read and write therefore continues where the kernel copy stopped.
            copied = ::copy_file_range(source, nullptr, target, nullptr, static_cast<size_t>(remaining), 0);
            // These errors mean that the kernel cannot copy between these two files, for example
            // across filesystems. The loop retries the same remaining bytes with plain reads and
            // writes.
            if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernelCopy = false;  // fall back to plain reads and writes
                continue;
            }
        } else {
            char buffer[1 << 16];
            copied = ::read(source, buffer, sizeof(buffer));
            // write may accept fewer bytes than asked, so the loop keeps writing until the whole
            // chunk that was read is out.
            for (ssize_t done = 0; copied > 0 && done < copied;) {
                const ssize_t written = ::write(target, buffer + done, static_cast<size_t>(copied - done));
                if (written < 0) fail("cannot write the working copy '" + name + "': " + errnoText());
                done += written;
            }
        }
        if (copied < 0) fail("cannot copy '" + path + "' to '" + name + "': " + errnoText());
        // Zero from either path means end of file before st_size bytes were copied.
        if (copied == 0) break;  // the file shrank: copy what there is
        remaining -= copied;
    }
    ::close(source);
    ::close(target);
    return name;
}

void publishWorkingFile(const std::string& workingFile, const std::string& path) {
    // The data reaches disk before the rename, so the store's name never points at a file whose
    // contents are still only in cache. If the rename fails, the working file is left for the
    // caller to discard.
    fsyncPath(workingFile, O_RDONLY, "working file");
    if (::rename(workingFile.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot replace '" + path + "' by '" + workingFile + "': " + errnoText());
    // The rename itself becomes durable with the directory.
    fsyncPath(splitPath(path).first, O_RDONLY | O_DIRECTORY, "directory");
}

void discardWorkingFile(const std::string& workingFile) {
    // An empty name means that there is no working file.
    if (!workingFile.empty()) ::unlink(workingFile.c_str());
}

bool fileLockConflicts(const std::string& path, bool forWriting) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened reports no conflict; the caller's own open then reports the
    // failure.
    if (fd < 0) return false;
    bool conflict = false;
    // Only EWOULDBLOCK counts as a conflict; any other flock error returns false. A lock that was
    // obtained is dropped at once, so the probe holds nothing.
    if (::flock(fd, (forWriting ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
        conflict = errno == EWOULDBLOCK;
    else
        ::flock(fd, LOCK_UN);
    ::close(fd);
    return conflict;
}

}  // namespace utils
