/*
 * Queues status changes under a mutex and sends them from one detached thread, so a blocked host
 * does not block the callers of Push. The thread holds its own reference to the shared state,
 * which therefore outlives the pusher if a send hangs.
 */
#include "plugin/state_pusher.h"

#include <thread>

#include "logging/log.h"
#include "plugin/loop.h"

namespace plugin {

StatePusher::StatePusher(std::shared_ptr<client::Client> c) : sh_(std::make_shared<Shared>()) {
  sh_->client = std::move(c);
  // Detached: a send stuck on a host that stopped reading must not hold up
  // the process's exit.
  std::thread([sh = sh_] { run(sh); }).detach();
}

StatePusher::~StatePusher() {
  {
    std::lock_guard lock(sh_->mu);
    sh_->stopping = true;
    // Clearing the queue discards unsent pushes; a send already under way continues.
    sh_->queue.clear();
  }
  sh_->cv.notify_all();
  sh_->drained.notify_all();
}

void StatePusher::Push(Status status) {
  bool firstDrop = false;
  {
    std::lock_guard lock(sh_->mu);
    if (sh_->stopping) return;
    if (sh_->queue.size() >= kMaxQueued) {
      sh_->queue.pop_front();
      // With 256 waiting, one more push drops the oldest. Only the first drop is logged, after the
      // lock is released.
      firstDrop = ++sh_->dropped == 1;
    }
    sh_->queue.push_back(std::move(status));
  }
  sh_->cv.notify_one();
  if (firstDrop) logging::Warn().Msg("host is not reading, dropping state pushes");
}

bool StatePusher::Drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(sh_->mu);
  // A status being sent has already left the queue, so an empty queue alone does not mean it was
  // handed over.
  return sh_->drained.wait_for(lock, timeout, [this] { return sh_->queue.empty() && !sh_->sending; });
}

size_t StatePusher::Dropped() const {
  std::lock_guard lock(sh_->mu);
  return sh_->dropped;
}

void StatePusher::run(std::shared_ptr<Shared> sh) {
  std::unique_lock lock(sh->mu);
  for (;;) {
    sh->cv.wait(lock, [&] { return sh->stopping || !sh->queue.empty(); });
    if (sh->stopping) return;
    Status s = std::move(sh->queue.front());
    sh->queue.pop_front();
    sh->sending = true;
    // The lock is released for the send, which may block; Push and Drain need it meanwhile.
    lock.unlock();
    (void)SendState(*sh->client, s);  // send errors are the host's loss, as for replies
    lock.lock();
    sh->sending = false;
    if (sh->queue.empty()) sh->drained.notify_all();
  }
}

}  // namespace plugin
