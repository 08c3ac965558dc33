#include "search/topHits.h"

#include <algorithm>
#include <cstring>
#include <functional>

bool TopHits::ranksBefore(const Hit& a, const Hit& b) const {
    if (a.score != b.score) return a.score > b.score;
    return std::memcmp(idBytes(a.slot), idBytes(b.slot), _idWords * sizeof(uint64_t)) < 0;
}

bool TopHits::ranksBefore(float score, const uint64_t* id, const Hit& b) const {
    if (score != b.score) return score > b.score;
    return std::memcmp(id, idBytes(b.slot), _idWords * sizeof(uint64_t)) < 0;
}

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
    while (worst > current && !_shared->compare_exchange_weak(current, worst, std::memory_order_relaxed)) {
    }
    return true;
}

bool TopHits::offer(float score, const uint64_t* idWords) {
    if (_limit == 0) return false;
    // The heap's order: the worst kept hit on top.
    auto worseOnTop = [this](const Hit& a, const Hit& b) { return ranksBefore(a, b); };
    if (_hits.size() < _limit) {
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
    if (!ranksBefore(score, idWords, _hits.front())) return false;
    if (_sharedBest != nullptr) _sharedBest->add(score);
    std::pop_heap(_hits.begin(), _hits.end(), worseOnTop);
    Hit& freed = _hits.back();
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
        results.emplace_back(std::string(text, strnlen(text, idBytesCount)), hit.score);
    }
    _hits.clear();
    _ids.clear();
    return results;
}
