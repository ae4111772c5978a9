/*
 * Builds and reads error chains. Each function that makes an error allocates a link and hands it
 * out as const, so copies and wraps share links instead of duplicating them. Readers walk from the
 * outermost link along cause, and descend recursively into the errors a Join link holds.
 */
#include "utils/errors/errors.h"

namespace errors {

StackFrame Error::Frame(const std::source_location& loc) {
  return StackFrame{loc.function_name(), static_cast<int>(loc.line()), loc.file_name()};
}

Error Error::New(std::string message, std::source_location loc) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->frame = Frame(loc);
  return Error(std::move(n));
}

Error Error::Plain(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::Wrap(const Error& cause, std::string message, std::source_location loc) {
  // Wrapping success stays success, so callers may wrap a result without testing it first.
  if (!cause) return Error();
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = cause.node_;
  n->frame = Frame(loc);
  return Error(std::move(n));
}

Error Error::Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  for (const auto& e : errs) {
    if (e) kept.push_back(e);
  }
  // Nothing but empty errors joins to success. A single real one still gets a Join link around it.
  if (kept.empty()) return Error();
  auto n = std::make_shared<Node>();
  n->joined = std::move(kept);
  return Error(std::move(n));
}

std::string Error::Message() const {
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // An annotation adds no text, and so no stray ": " either.
    if (n->annotate_only) continue;
    if (!n->joined.empty()) {
      std::string joined;
      for (size_t i = 0; i < n->joined.size(); ++i) {
        if (i) joined += '\n';
        joined += n->joined[i].Message();
      }
      // Only the first joined text gets the outer prefix: "x" wrapped around a join of "a" and "b"
      // reads "x: a", then "b" on the next line.
      if (!out.empty()) out += ": ";
      out += joined;
      continue;
    }
    if (!out.empty()) out += ": ";
    out += n->message;
  }
  return out;
}

// A Join link has no cause, so the walk ends there and returns the join itself, not one of its
// members.
Error Error::Root() const {
  if (!node_) return Error();
  auto n = node_;
  while (n->cause) n = n->cause;
  return Error(n);
}

Error Error::Cause() const {
  if (!node_ || !node_->cause) return Error();
  return Error(node_->cause);
}

std::vector<StackFrame> Error::Stack() const {
  std::vector<StackFrame> frames;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->frame) frames.push_back(*n->frame);
    // Join records no frame of its own; its members' stacks follow in order, each outermost first.
    if (!n->joined.empty()) {
      for (const auto& j : n->joined) {
        auto sub = j.Stack();
        frames.insert(frames.end(), sub.begin(), sub.end());
      }
    }
  }
  return frames;
}

bool Error::HasStack() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->frame) return true;
    for (const auto& j : n->joined) {
      if (j.HasStack()) return true;
    }
  }
  return false;
}

std::vector<Error> Error::Joined() const {
  if (!node_) return {};
  return node_->joined;
}

}  // namespace errors
