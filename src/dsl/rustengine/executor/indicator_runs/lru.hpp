/*
 * Entries sit in a list ordered from most to least recently used, and a hash index leads from a
 * key to its list node. Insertions and removals touch both, so the two hold the same keys. Nothing
 * here locks: a map shared between threads needs a guard outside, and since get reorders the list
 * it needs exclusive access, as put does.
 */
#pragma once
// A least-recently-used map of fixed capacity. `peek` does not count as a use,
// `get` does; inserting past the capacity evicts the least recently used key.
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace zz::executor {

template <class V>
class LruMap {
public:
    explicit LruMap(std::size_t capacity) : capacity_(capacity) {}
    const V* peek(const std::string& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    const V* get(const std::string& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        // Splicing relinks the node without moving the value, so the iterator in the index and
        // pointers handed out earlier stay valid.
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }
    void put(const std::string& key, V value) {
        if (auto it = index_.find(key); it != index_.end()) {
            it->second->second = std::move(value);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        order_.emplace_front(key, std::move(value));
        index_[key] = order_.begin();
        while (order_.size() > capacity_) {
            // The key is read from the last node, so the index entry must go before the node does.
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }
    bool erase(const std::string& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        order_.erase(it->second);
        index_.erase(it);
        return true;
    }
    void clear() {
        index_.clear();
        order_.clear();
    }
    std::size_t size() const { return order_.size(); }

private:
    std::size_t capacity_;
    std::list<std::pair<std::string, V>> order_;
    std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

}  // namespace zz::executor
