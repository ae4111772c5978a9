// Lazy<T>: a value computed once, on first use, on the calling thread.
// Concurrent first callers wait for that one run; a failed factory is not
// retried.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "utils/errors/errors.h"

namespace lazy {

template <class T>
class Lazy {
 public:
  explicit Lazy(std::function<errors::Result<T>()> factory) : factory_(std::move(factory)) {}

  std::pair<T, errors::Error> Value() {
    std::call_once(once_, [this] {
      auto r = factory_();
      if (r.ok()) {
        value_ = std::move(r.value());
      } else {
        err_ = r.error();
      }
    });
    return {value_, err_};
  }

 private:
  std::once_flag once_;
  std::function<errors::Result<T>()> factory_;
  T value_{};
  errors::Error err_;
};

}  // namespace lazy
