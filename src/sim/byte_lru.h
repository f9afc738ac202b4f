#pragma once

// A cache of drawn pictures bounded by their bytes: when a new entry would take it over its
// budget, the entries used least recently are dropped first. The newest entry is always kept,
// even alone over the budget. Values are handed out by copy (pictures share their pixels),
// so a value dropped while someone still holds it stays valid for them. Thread-safe; a value
// is made under the cache's lock, so two threads never draw the same entry twice.

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <utility>

namespace korvane::sim {

template <typename Key, typename Value>
class ByteLru {
  public:
    explicit ByteLru(std::size_t budget) : budget_(budget) {}
    ByteLru(const ByteLru&) = delete;
    ByteLru& operator=(const ByteLru&) = delete;

    // The value of `key`, made by `make()` when it is not held; `bytes_of(value)` is what it
    // counts against the budget.
    template <typename Make, typename BytesOf>
    [[nodiscard]] Value get(const Key& key, Make&& make, BytesOf&& bytes_of) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = index_.find(key); it != index_.end()) {
            order_.splice(order_.begin(), order_, it->second);
            return it->second->value;
        }
        Value value = make();
        const std::size_t bytes = bytes_of(value);
        order_.push_front(Entry{key, value, bytes});
        index_.emplace(key, order_.begin());
        bytes_ += bytes;
        ++made_;
        while (bytes_ > budget_ && order_.size() > 1) {
            const Entry& oldest = order_.back();
            bytes_ -= oldest.bytes;
            index_.erase(oldest.key);
            order_.pop_back();
        }
        return value;
    }

    // Bytes and entries held now, and how many values were ever made (for tests and
    // benchmarks).
    [[nodiscard]] std::size_t bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    [[nodiscard]] std::size_t entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return order_.size();
    }
    [[nodiscard]] std::size_t made() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return made_;
    }
    [[nodiscard]] std::size_t budget() const { return budget_; }

  private:
    struct Entry {
        Key key;
        Value value;
        std::size_t bytes;
    };
    const std::size_t budget_;
    mutable std::mutex mutex_;
    std::list<Entry> order_;  // most recently used first
    std::map<Key, typename std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
    std::size_t made_ = 0;
};

}  // namespace korvane::sim
