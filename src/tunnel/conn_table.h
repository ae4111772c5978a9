// ConnTable: the tunnel's open connections and UDP flows as the dashboard
// lists them. Registering costs one short lock per connection or flow; the
// relay adds to each entry's own counters (one relaxed add per read, beside
// the client-wide total). Nothing runs in the background: a reader takes a
// Snapshot when it wants one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tunnel {

// One entry as a reader sees it.
struct ConnInfo {
  bool Udp = false;
  uint16_t ClientPort = 0;
  std::string Host;  // as the application named it
  uint16_t Port = 0;
  std::string Gateway;  // empty: connected directly
  int64_t Up = 0;       // bytes from the application
  int64_t Down = 0;     // bytes towards it
  std::chrono::steady_clock::duration Age{};
};

class ConnTable {
 public:
  using Counter = std::shared_ptr<std::atomic<int64_t>>;

  struct Entry {
    bool Udp = false;
    uint16_t ClientPort = 0;
    std::string Host;
    uint16_t Port = 0;
    std::string Gateway;
    Counter Up = std::make_shared<std::atomic<int64_t>>(0);
    Counter Down = std::make_shared<std::atomic<int64_t>>(0);
  };

  // Listed while the returned handle lives; the handle's counters are the
  // entry's.
  class Handle {
   public:
    ~Handle();
    const Counter& Up() const { return up_; }
    const Counter& Down() const { return down_; }

   private:
    friend class ConnTable;
    struct Shared;
    Handle(std::shared_ptr<Shared> table, uint64_t id, Counter up, Counter down)
        : table_(std::move(table)), id_(id), up_(std::move(up)), down_(std::move(down)) {}
    std::shared_ptr<Shared> table_;
    uint64_t id_;
    Counter up_, down_;
  };

  ConnTable();
  std::shared_ptr<Handle> Add(Entry e);
  // Oldest first.
  std::vector<ConnInfo> Snapshot() const;
  size_t Size() const;

 private:
  std::shared_ptr<Handle::Shared> shared_;
};

}  // namespace tunnel
