// Labels the first bytes of a stream with the name of its protocol ("http",
// "ssh", "tls"). The registry is filled once and only read afterwards, so
// any number of relay tasks may sort at the same time without locking.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace classification {

class Classifier {
 public:
  virtual ~Classifier() = default;
  // Returns whether the chunk matched, and this classifier's label either way.
  virtual std::pair<bool, std::string> Classify(std::string_view chunk) const = 0;
};

class HTTPClassifier : public Classifier {
 public:
  std::pair<bool, std::string> Classify(std::string_view chunk) const override;
};

class SSHClassifier : public Classifier {
 public:
  std::pair<bool, std::string> Classify(std::string_view chunk) const override;
};

class TLSClassifier : public Classifier {
 public:
  std::pair<bool, std::string> Classify(std::string_view chunk) const override;
};

class Sorter {
 public:
  // A registry holding "http", "ssh" and "tls".
  static Sorter WithDefaults();

  void Register(std::string label, std::shared_ptr<const Classifier> c);
  // The label of the first classifier that matches, or "" when none does.
  // The order of trial is unspecified.
  std::string Sort(std::string_view chunk) const;

 private:
  std::unordered_map<std::string, std::shared_ptr<const Classifier>> classifiers_;
};

// The process-wide registry, built on first use (before any connection in
// practice: the relay touches it only through a label slot).
const Sorter& DefaultSorter();

}  // namespace classification
