/*
 * Keeps a search's best hits in a heap of at most _limit entries, with the worst kept hit on top,
 * ranked by score descending and then by id bytes ascending. Ids sit in one flat word array at
 * each hit's slot. Offers are refused for ids in ExcludedIds, an open-addressing hash set of
 * zero-padded ids. Once full, each change publishes the worst kept score to a shared atomic floor
 * that only rises. SharedBest tracks scores alone the same way, and take() returns the hits best
 * first and empties the store.
 */
#include "search/topHits.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

// Equal scores fall back to a memcmp of the id words, so distinct ids always have a strict order
// and the kept set does not depend on the order of offers.
bool TopHits::ranksBefore(const Hit& a, const Hit& b) const {
    if (a.score != b.score) return a.score > b.score;
    return std::memcmp(idBytes(a.slot), idBytes(b.slot), _idWords * sizeof(uint64_t)) < 0;
}

bool TopHits::ranksBefore(float score, const uint64_t* id, const Hit& b) const {
    if (score != b.score) return score > b.score;
    return std::memcmp(id, idBytes(b.slot), _idWords * sizeof(uint64_t)) < 0;
}

// _best is a min-heap under std::greater, so front() is the lowest of the kept scores; with _limit
// 0 nothing is ever taken.
bool SharedBest::add(float score) {
    if (_limit == 0) return false;
    if (_best.size() < _limit) {
        _best.push_back(score);
        std::push_heap(_best.begin(), _best.end(), std::greater<float>());
    } else if (score > _best.front()) {
        std::pop_heap(_best.begin(), _best.end(), std::greater<float>());
        _best.back() = score;
        std::push_heap(_best.begin(), _best.end(), std::greater<float>());
    } else {
        return false;
    }
    if (_shared == nullptr || _best.size() < _limit) return true;
    const float worst = _best.front();
    float current = _shared->load(std::memory_order_relaxed);
    // compare_exchange_weak reloads current on failure, so the loop ends once the shared value is
    // at least worst: it only ever rises.
    while (worst > current && !_shared->compare_exchange_weak(current, worst, std::memory_order_relaxed)) {
    }
    return true;
}

ExcludedIds::ExcludedIds(size_t idWords, const std::vector<std::string>& ids) : _idWords(idWords) {
    if (idWords == 0) throw std::invalid_argument("excluded ids: a store's ids take at least one word");
    // The slot count is a power of two, at least 16 and at least twice the ids (20 ids: 16, 32,
    // then 64), so the table is at most half full and probing always meets an empty slot.
    size_t slots = 16;
    while (slots < 2 * ids.size()) slots *= 2;
    _slots.assign(slots, 0);
    _slotMask = slots - 1;
    _words.reserve(ids.size() * idWords);
    std::vector<uint64_t> packed(idWords);
    for (const std::string& id : ids) {
        if (id.size() > idWords * sizeof(uint64_t)) continue;  // longer than any id of the store
        std::fill(packed.begin(), packed.end(), 0);
        std::memcpy(packed.data(), id.data(), id.size());
        // A repeated id is stored once.
        if (contains(packed.data())) continue;
        uint64_t slot = hashOf(packed.data()) & _slotMask;
        while (_slots[slot] != 0) slot = (slot + 1) & _slotMask;
        _words.insert(_words.end(), packed.begin(), packed.end());
        // Slots hold 1-based indexes into _words so that 0 can mark an empty slot.
        _slots[slot] = static_cast<uint32_t>(++_count);
    }
}

uint64_t ExcludedIds::hashOf(const uint64_t* idWords) const {
    uint64_t hash = 0x9e3779b97f4a7c15ULL;
    for (size_t w = 0; w < _idWords; ++w) {
        hash ^= idWords[w];
        hash *= 0xff51afd7ed558ccdULL;
        hash ^= hash >> 32;
    }
    return hash;
}

bool ExcludedIds::contains(const uint64_t* idWords) const {
    if (_count == 0) return false;
    // Linear probing stops at the first empty slot, which always exists since the table is never
    // full.
    for (uint64_t slot = hashOf(idWords) & _slotMask; _slots[slot] != 0; slot = (slot + 1) & _slotMask) {
        const uint64_t* held = _words.data() + (_slots[slot] - 1) * _idWords;
        if (std::memcmp(held, idWords, _idWords * sizeof(uint64_t)) == 0) return true;
    }
    return false;
}

bool TopHits::offer(float score, const uint64_t* idWords) {
    if (_limit == 0) return false;
    // The heap's order: the worst kept hit on top.
    auto worseOnTop = [this](const Hit& a, const Hit& b) { return ranksBefore(a, b); };
    // While filling, hits are appended in slot order and the heap is built only once the count
    // reaches _limit.
    if (_hits.size() < _limit) {
        if (_excluded != nullptr && _excluded->contains(idWords)) return false;
        if (_sharedBest != nullptr) _sharedBest->add(score);
        const size_t slot = _hits.size();
        _ids.insert(_ids.end(), idWords, idWords + _idWords);
        _hits.push_back({score, slot});
        if (_hits.size() == _limit) {
            std::make_heap(_hits.begin(), _hits.end(), worseOnTop);
            _publishWorst();
        }
        return true;
    }
    // Nothing is refused by exclusion until it would enter: an equal score with a larger id does
    // not displace the worst.
    if (!ranksBefore(score, idWords, _hits.front())) return false;
    if (_excluded != nullptr && _excluded->contains(idWords)) return false;
    if (_sharedBest != nullptr) _sharedBest->add(score);
    std::pop_heap(_hits.begin(), _hits.end(), worseOnTop);
    Hit& freed = _hits.back();
    // The evicted hit's slot is reused for the new id, so _ids stops growing once full.
    std::memcpy(_ids.data() + freed.slot * _idWords, idWords, _idWords * sizeof(uint64_t));
    freed.score = score;
    std::push_heap(_hits.begin(), _hits.end(), worseOnTop);
    _publishWorst();
    return true;
}

void TopHits::_publishWorst() const {
    if (_sharedFloor == nullptr) return;
    const float worst = _hits.front().score;
    float current = _sharedFloor->load(std::memory_order_relaxed);
    while (worst > current && !_sharedFloor->compare_exchange_weak(current, worst, std::memory_order_relaxed)) {
    }
}

std::vector<std::tuple<std::string, float>> TopHits::take() {
    std::sort(_hits.begin(), _hits.end(), [this](const Hit& a, const Hit& b) { return ranksBefore(a, b); });
    std::vector<std::tuple<std::string, float>> results;
    results.reserve(_hits.size());
    const size_t idBytesCount = _idWords * sizeof(uint64_t);
    for (const Hit& hit : _hits) {
        const char* text = reinterpret_cast<const char*>(idBytes(hit.slot));
        // A shorter id is zero-padded, but one filling every byte has no terminator, so its length
        // is bounded by idBytesCount.
        results.emplace_back(std::string(text, strnlen(text, idBytesCount)), hit.score);
    }
    _hits.clear();
    _ids.clear();
    return results;
}
