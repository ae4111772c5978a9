/*
 * Implements the cancel switch as a thin front over one shared signal. Copies of a handle point at
 * the same state, so cancelling one cancels them all.
 */
#include "rpc/call.h"

#include "rpc/detail/signal.h"

namespace rpc {

struct CancelHandle::State {
  detail::Signal sig;
};

CancelHandle::CancelHandle() : state_(std::make_shared<State>()) {}
void CancelHandle::Cancel() const { state_->sig.Fire(); }
bool CancelHandle::Cancelled() const { return state_->sig.Fired(); }
uint64_t CancelHandle::OnCancel(std::function<void()> fn) const { return state_->sig.Add(std::move(fn)); }
void CancelHandle::Remove(uint64_t id) const { state_->sig.Remove(id); }

}  // namespace rpc
