#pragma once
// Ownership of the plain heap blocks that hold words and records: they come from malloc, calloc
// or realloc (the record layouts are plain C) and go back with free, exactly once, whatever throws.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

/// A block of T from malloc/calloc/realloc, released with free.
template <typename T>
using FreeBuffer = std::unique_ptr<T[], FreeDeleter>;

/// count elements of uninitialised T (at least one, so that an empty block is still a valid pointer).
template <typename T>
FreeBuffer<T> mallocBuffer(size_t count) {
    void* p = malloc((count > 0 ? count : 1) * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return FreeBuffer<T>(static_cast<T*>(p));
}

/// count zeroed elements of T (at least one).
template <typename T>
FreeBuffer<T> callocBuffer(size_t count) {
    void* p = calloc(count > 0 ? count : 1, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return FreeBuffer<T>(static_cast<T*>(p));
}

/// Grows or shrinks buffer to count elements; on failure the buffer is left as it was and bad_alloc is thrown.
template <typename T>
void reallocBuffer(FreeBuffer<T>& buffer, size_t count) {
    void* p = realloc(buffer.get(), (count > 0 ? count : 1) * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    buffer.release();
    buffer.reset(static_cast<T*>(p));
}
