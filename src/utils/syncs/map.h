// Map: a concurrent map for many reads and rare writes.
//
// Readers load an immutable snapshot and never wait for each other; writers
// copy the snapshot, change the copy and publish it, serialised by one mutex.
// Range walks the snapshot taken when it started, so the map may change during
// the walk (also from fn) and no key is visited twice.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace syncs {

template <class K, class V, class Hash = std::hash<K>>
class Map {
  using Table = std::unordered_map<K, V, Hash>;

 public:
  Map() : table_(std::make_shared<const Table>()) {}
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  std::pair<V, bool> Load(const K& key) const {
    auto t = table_.load(std::memory_order_acquire);
    auto it = t->find(key);
    if (it == t->end()) return {V{}, false};
    return {it->second, true};
  }

  void Store(const K& key, V value) {
    std::lock_guard lock(write_mu_);
    auto next = std::make_shared<Table>(*table_.load(std::memory_order_relaxed));
    (*next)[key] = std::move(value);
    table_.store(std::move(next), std::memory_order_release);
  }

  // Returns the existing value and true, or stores value and returns it with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    if (auto [v, ok] = Load(key); ok) return {v, true};
    std::lock_guard lock(write_mu_);
    auto cur = table_.load(std::memory_order_relaxed);
    if (auto it = cur->find(key); it != cur->end()) return {it->second, true};
    auto next = std::make_shared<Table>(*cur);
    (*next)[key] = value;
    table_.store(std::move(next), std::memory_order_release);
    return {value, false};
  }

  // Stores value under key and returns the value it replaced, if any.
  std::pair<V, bool> Swap(const K& key, V value) {
    std::lock_guard lock(write_mu_);
    auto cur = table_.load(std::memory_order_relaxed);
    std::pair<V, bool> prev{V{}, false};
    if (auto it = cur->find(key); it != cur->end()) prev = {it->second, true};
    auto next = std::make_shared<Table>(*cur);
    (*next)[key] = std::move(value);
    table_.store(std::move(next), std::memory_order_release);
    return prev;
  }

  std::pair<V, bool> LoadAndDelete(const K& key) {
    std::lock_guard lock(write_mu_);
    auto cur = table_.load(std::memory_order_relaxed);
    auto it = cur->find(key);
    if (it == cur->end()) return {V{}, false};
    V old = it->second;
    auto next = std::make_shared<Table>(*cur);
    next->erase(key);
    table_.store(std::move(next), std::memory_order_release);
    return {std::move(old), true};
  }

  void Delete(const K& key) { LoadAndDelete(key); }

  // Deletes key only while it still maps to a value equal to `expected`.
  bool CompareAndDelete(const K& key, const V& expected) {
    std::lock_guard lock(write_mu_);
    auto cur = table_.load(std::memory_order_relaxed);
    auto it = cur->find(key);
    if (it == cur->end() || !(it->second == expected)) return false;
    auto next = std::make_shared<Table>(*cur);
    next->erase(key);
    table_.store(std::move(next), std::memory_order_release);
    return true;
  }

  // Calls fn(key, value) for each entry until fn returns false.
  template <class Fn>
  void Range(Fn&& fn) const {
    auto t = table_.load(std::memory_order_acquire);
    for (const auto& [k, v] : *t) {
      if (!fn(k, v)) return;
    }
  }

  size_t Size() const { return table_.load(std::memory_order_acquire)->size(); }

 private:
  std::atomic<std::shared_ptr<const Table>> table_;
  std::mutex write_mu_;
};

}  // namespace syncs
