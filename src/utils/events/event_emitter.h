// EventEmitter<T>: typed announcements to any number of listeners.
//
// A listener is a callback or a queue. Publishing never waits: each callback
// delivery runs as a task of its own on the shared pool (so two values may
// reach one callback in either order, or at once), and a queue is only
// offered the value, which it misses when it cannot take it at that moment.
// Listeners are kept under subscription ids; subscribing again under the same
// id replaces the earlier listener.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "utils/events/queue.h"
#include "utils/runtime/runtime.h"
#include "utils/syncs/map.h"

namespace events {

std::string NewSubscriptionId();  // canonical version-4 UUID text

template <class T>
class EventEmitter;

template <class T>
struct EventSubscription {
  std::string Id;
  EventEmitter<T>* emitter = nullptr;

  void Unsubscribe() const {
    if (emitter) emitter->Unsubscribe(Id);
  }
};

template <class T>
class EventEmitter {
 public:
  using Callback = std::function<void(T)>;

  EventEmitter() = default;
  EventEmitter(const EventEmitter&) = delete;
  EventEmitter& operator=(const EventEmitter&) = delete;

  void Clear() {
    listeners_.Range([this](const std::string& id, const auto&) {
      listeners_.Delete(id);
      return true;
    });
  }

  bool HasListeners() const {
    bool any = false;
    listeners_.Range([&](const auto&, const auto&) {
      any = true;
      return false;
    });
    return any;
  }

  // Replaces delivery: from now on Publish calls fn on the caller's thread.
  // Set before the emitter is shared.
  void Hook(Callback fn) { publish_ = std::move(fn); }

  void Publish(const T& value) {
    if (publish_) {
      publish_(value);
      return;
    }
    Receive(value);
  }

  void Receive(const T& value) {
    listeners_.Range([&](const std::string&, const std::shared_ptr<const Listener>& l) {
      if (l->queue) {
        TryOffer<T>(l->queue, value);
      } else if (l->callback) {
        runtime::Post([cb = l->callback, value] { (*cb)(value); });
      }
      return true;
    });
  }

  EventSubscription<T> SubscribeCallback(Callback fn) { return SubscribeCallbackWithId(std::move(fn), ""); }

  EventSubscription<T> SubscribeCallbackWithId(Callback fn, std::string id) {
    auto l = std::make_shared<Listener>();
    l->callback = std::make_shared<const Callback>(std::move(fn));
    return add(std::move(l), std::move(id));
  }

  EventSubscription<T> SubscribeChannel(Queue<T> q) { return SubscribeChannelWithId(std::move(q), ""); }

  EventSubscription<T> SubscribeChannelWithId(Queue<T> q, std::string id) {
    auto l = std::make_shared<Listener>();
    l->queue = std::move(q);
    return add(std::move(l), std::move(id));
  }

  void Unsubscribe(const std::string& id) { listeners_.Delete(id); }

 private:
  struct Listener {
    Queue<T> queue;
    std::shared_ptr<const Callback> callback;
  };

  EventSubscription<T> add(std::shared_ptr<const Listener> l, std::string id) {
    if (id.empty()) id = NewSubscriptionId();
    listeners_.Swap(id, std::move(l));
    return EventSubscription<T>{id, this};
  }

  Callback publish_;
  syncs::Map<std::string, std::shared_ptr<const Listener>> listeners_;
};

}  // namespace events
