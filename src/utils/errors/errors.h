// Error values shared by every component.
//
// An Error is either empty (success) or a chain of links: each link has a
// message and optionally a cause, and its text reads "message: cause".
// Links made with New/Wrap record where they were made; the chain of those
// places is the error's "stack" that the logger writes. A link may carry a
// typed payload (an exit code, a gRPC status) that As<T>() finds anywhere
// in the chain, the way a wrapped error is searched for a kind.
//
// Nothing throws across component borders: functions return Error or
// Result<T>.
#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace errors {

struct StackFrame {
  std::string func;
  int line = 0;
  std::string source;
};

class Error {
 public:
  Error() = default;

  // A new error with a recorded stack frame.
  static Error New(std::string message, std::source_location loc = std::source_location::current());
  // A new error without a stack (for texts that are values, not failures).
  static Error Plain(std::string message);
  // "message: cause", recording the wrap site. An empty cause gives an empty error.
  static Error Wrap(const Error& cause, std::string message,
                    std::source_location loc = std::source_location::current());
  // Same as New but carrying a typed payload that As<T>() can find.
  template <class T>
  static Error WithPayload(std::string message, T payload, bool record_stack = true,
                           std::source_location loc = std::source_location::current());
  // Attaches a payload to a new link wrapping `cause` without changing its text.
  template <class T>
  static Error Annotate(const Error& cause, T payload);
  // Joins several errors; the text is each text on its own line. Empty errors are skipped.
  static Error Join(const std::vector<Error>& errs);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text: "message: cause: ...".
  std::string Message() const;
  // The innermost cause (the error itself when it wraps nothing).
  Error Root() const;
  // The direct cause, empty when none.
  Error Cause() const;
  // Recorded frames, outermost wrap first, creation site last. Empty when the
  // error records no stack.
  std::vector<StackFrame> Stack() const;
  bool HasStack() const;

  template <class T>
  const T* As() const;

  // Joined errors (from Join), in order; empty otherwise.
  std::vector<Error> Joined() const;

 private:
  struct Node {
    std::string message;
    bool annotate_only = false;  // text is the cause's text
    std::shared_ptr<const Node> cause;
    std::vector<Error> joined;
    std::optional<StackFrame> frame;
    std::type_index payload_type = typeid(void);
    std::shared_ptr<const void> payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  static StackFrame Frame(const std::source_location& loc);

  std::shared_ptr<const Node> node_;
};

template <class T>
Error Error::WithPayload(std::string message, T payload, bool record_stack, std::source_location loc) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  if (record_stack) n->frame = Frame(loc);
  n->payload_type = typeid(T);
  n->payload = std::make_shared<const T>(std::move(payload));
  return Error(std::move(n));
}

template <class T>
Error Error::Annotate(const Error& cause, T payload) {
  auto n = std::make_shared<Node>();
  n->annotate_only = true;
  n->cause = cause.node_;
  n->payload_type = typeid(T);
  n->payload = std::make_shared<const T>(std::move(payload));
  return Error(std::move(n));
}

template <class T>
const T* Error::As() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->payload && n->payload_type == typeid(T)) return static_cast<const T*>(n->payload.get());
    for (const auto& j : n->joined) {
      if (const T* p = j.As<T>()) return p;
    }
  }
  return nullptr;
}

// Result<T>: a value or an error.
template <class T>
class Result {
 public:
  // Default-constructed results exist only so that asio can hold them; they
  // read as a failure.
  Result() : v_(std::in_place_index<1>, Error::Plain("no result")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error; empty when ok.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace errors
