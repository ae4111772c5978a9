/*
 * Keeps a mutex-guarded map of open entries in a block that the table and its handles own jointly.
 * Add inserts a row and returns a handle whose destruction erases it. Snapshot copies rows out
 * under the lock and sorts them after releasing it.
 */
#include "tunnel/conn_table.h"

#include <algorithm>

namespace tunnel {

struct ConnTable::Handle::Shared {
  struct Row {
    Entry entry;
    std::chrono::steady_clock::time_point opened;
  };
  mutable std::mutex mu;
  uint64_t next = 1;
  std::unordered_map<uint64_t, Row> rows;
};

// Takes the table's mutex, so the last reference must not be dropped while that mutex is held.
// table_ keeps the map alive even if the ConnTable went first.
ConnTable::Handle::~Handle() {
  std::lock_guard lock(table_->mu);
  table_->rows.erase(id_);
}

ConnTable::ConnTable() : shared_(std::make_shared<Handle::Shared>()) {}

std::shared_ptr<ConnTable::Handle> ConnTable::Add(Entry e) {
  // Copied before e is moved into the row, so the row and the handle count on the same two
  // atomics.
  auto up = e.Up;
  auto down = e.Down;
  auto now = std::chrono::steady_clock::now();
  uint64_t id;
  {
    std::lock_guard lock(shared_->mu);
    id = shared_->next++;
    shared_->rows.emplace(id, Handle::Shared::Row{std::move(e), now});
  }
  return std::shared_ptr<Handle>(new Handle(shared_, id, std::move(up), std::move(down)));
}

std::vector<ConnInfo> ConnTable::Snapshot() const {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<uint64_t, ConnInfo>> rows;
  {
    std::lock_guard lock(shared_->mu);
    rows.reserve(shared_->rows.size());
    for (const auto& [id, row] : shared_->rows) {
      const auto& e = row.entry;
      rows.emplace_back(
          id, ConnInfo{e.Udp, e.ClientPort, e.Host, e.Port, e.Gateway, e.Up->load(std::memory_order_relaxed),
                       e.Down->load(std::memory_order_relaxed), now - row.opened});
    }
  }
  // Ids grow with time: oldest first.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ConnInfo> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

size_t ConnTable::Size() const {
  std::lock_guard lock(shared_->mu);
  return shared_->rows.size();
}

}  // namespace tunnel
