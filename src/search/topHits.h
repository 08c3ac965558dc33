#pragma once
// The best hits of one query while a scan runs: similarity descending, then molecule id ascending.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

/// The `limit` best similarities known so far of the hits of several stores searched for the
/// same query's `limit` best, by one thread. Each hit is a different molecule (the stores hold
/// disjoint ids), so once `limit` of them are known, their worst is a floor for all those
/// searches: no molecule below it belongs to the best `limit` of all the stores. Molecules equal
/// to it still may, by id. Given a shared floor, the floor is also raised there and read from
/// there, for groups of stores searched by other threads at the same time.
class SharedBest {
  public:
    explicit SharedBest(size_t limit, std::atomic<float>* shared = nullptr) : _limit(limit), _shared(shared) {}
    /// Adds a similarity; returns whether it is among the `limit` best so far.
    bool add(float score);
    /// The floor, or `threshold` while fewer than `limit` similarities are known.
    float floor(float threshold) const {
        float floor = _best.size() >= _limit && _limit > 0 && _best.front() > threshold ? _best.front() : threshold;
        if (_shared != nullptr) floor = std::max(floor, _shared->load(std::memory_order_relaxed));
        return floor;
    }

  private:
    size_t _limit;
    std::atomic<float>* _shared;
    std::vector<float> _best;  ///< up to `limit` similarities, a min-heap
};

/// Molecules of one store that its searches must leave out (the masked rows of a file of a library
/// with segments), held as the store's id words (idWords words per id, the text NUL-padded): a
/// scan asks only about members that reach its entry score, so a hash of the words answers without
/// knowing where a member lies in the store or the file. Ids too long for the store's id words
/// cannot be in it and are left out.
class ExcludedIds {
  public:
    ExcludedIds(size_t idWords, const std::vector<std::string>& ids);
    size_t idWords() const { return _idWords; }
    /// The ids held (each once).
    size_t size() const { return _count; }
    bool contains(const uint64_t* idWords) const;

  private:
    uint64_t hashOf(const uint64_t* idWords) const;

    size_t _idWords;
    size_t _count = 0;
    std::vector<uint64_t> _words;   ///< the ids, back to back
    std::vector<uint32_t> _slots;   ///< open addressing: 1 + the id's position, 0 for a free slot
    uint64_t _slotMask = 0;
};

/// Keeps at most `limit` hits. Until it is full every hit offered is kept, in a plain array
/// that grows geometrically; from then on the array is a heap whose top is the worst hit
/// kept, and a new hit replaces it only when it ranks before it. The worst kept similarity
/// is what a scan may use as its working threshold: a candidate below it cannot enter,
/// one equal to it enters only with a smaller id.
///
/// Ids are kept as the raw id words of the compact fingerprint (NUL-terminated text padded
/// with zero bytes), so that two ids compare bytewise exactly as the strings they hold and
/// no string is built for a hit that is later pushed out.
class TopHits {
  public:
    TopHits(size_t limit, size_t idWords) : _limit(limit), _idWords(idWords) {}

    /// Empties the collection for a new query with a new limit, keeping the buffers.
    void reset(size_t limit) {
        _limit = limit;
        _hits.clear();
        _ids.clear();
    }

    size_t size() const { return _hits.size(); }
    size_t limit() const { return _limit; }
    bool full() const { return _hits.size() >= _limit; }
    /// Similarity of the worst hit kept; only meaningful when full().
    float worstScore() const { return _hits.front().score; }
    /// The lowest similarity a new hit may have and still enter (ties enter by smaller id).
    float entryScore(float threshold) const {
        const float own = full() && worstScore() > threshold ? worstScore() : threshold;
        if (_sharedFloor != nullptr) {
            const float shared = _sharedFloor->load(std::memory_order_relaxed);
            if (shared > own) return shared;
        }
        if (_sharedBest != nullptr) return _sharedBest->floor(own);
        return own;
    }

    /// Shares a floor with the scans of other stores searched for the same query at the same
    /// time, all of which keep their `limit` best hits: each raises it to its worst kept
    /// similarity once full, and every one of them enters only hits that reach it. A store
    /// that holds `limit` hits of at least s proves that no molecule below s, in any of the
    /// stores, belongs to the best `limit` of them all. Hits equal to the floor still enter.
    /// Null (the default) shares nothing.
    void shareFloor(std::atomic<float>* floor) { _sharedFloor = floor; }
    /// Adds the similarity of every hit kept to `best`, and enters only hits that reach its floor
    /// (see SharedBest): for the scans of several stores that one thread runs together. Null
    /// shares nothing.
    void shareBest(SharedBest* best) { _sharedBest = best; }
    /// Refuses the molecules of `excluded` (its id words must be this collection's): they are
    /// never kept, so they never raise the working threshold nor a shared floor. Null excludes nothing.
    void exclude(const ExcludedIds* excluded) { _excluded = excluded != nullptr && excluded->size() > 0 ? excluded : nullptr; }

    /// Offers a hit whose id words start at idWords; returns whether it was kept.
    bool offer(float score, const uint64_t* idWords);

    /// The kept hits, best first (ties by id), as (id, similarity); leaves the collection empty.
    std::vector<std::tuple<std::string, float>> take();

  private:
    struct Hit {
        float score;
        size_t slot;  ///< position of the id in _ids, in units of _idWords
    };
    const unsigned char* idBytes(size_t slot) const {
        return reinterpret_cast<const unsigned char*>(_ids.data() + slot * _idWords);
    }
    /// Whether a ranks strictly before b.
    bool ranksBefore(const Hit& a, const Hit& b) const;
    bool ranksBefore(float score, const uint64_t* id, const Hit& b) const;

    /// Raises the shared floor to the worst kept similarity.
    void _publishWorst() const;

    size_t _limit;
    size_t _idWords;
    std::atomic<float>* _sharedFloor = nullptr;
    SharedBest* _sharedBest = nullptr;
    const ExcludedIds* _excluded = nullptr;
    std::vector<Hit> _hits;
    std::vector<uint64_t> _ids;
};
