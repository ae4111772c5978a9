// FlowTable: the stack's UDP flows by (source, destination), bounded by
// evicting the flow that has been quiet longest, so that a flood of new
// sources replaces old flows instead of growing the table. Not synchronised.
#pragma once

#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vpn/nat.h"

namespace vpn {

template <class V>
class FlowTable {
 public:
  explicit FlowTable(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The flow's value, marked as the most recently active; null when absent.
  V* Find(const FlowKey& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Adds a flow that is not in the table. Returns the flow evicted to make
  // room, if any.
  std::optional<V> Insert(const FlowKey& key, V value) {
    std::optional<V> evicted;
    if (index_.size() >= capacity_) {
      auto& last = order_.back();
      evicted = std::move(last.second);
      index_.erase(last.first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    return evicted;
  }

  // Removes the flow only while it still holds `expected` (a flow that was
  // replaced stays).
  bool Erase(const FlowKey& key, const V& expected) {
    auto it = index_.find(key);
    if (it == index_.end() || !(it->second->second == expected)) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  std::vector<V> Clear() {
    std::vector<V> out;
    out.reserve(order_.size());
    for (auto& e : order_) out.push_back(std::move(e.second));
    order_.clear();
    index_.clear();
    return out;
  }

  size_t Size() const { return index_.size(); }

 private:
  using Order = std::list<std::pair<FlowKey, V>>;
  size_t capacity_;
  Order order_;  // most recently active first
  std::unordered_map<FlowKey, typename Order::iterator, FlowKeyHash> index_;
};

}  // namespace vpn
