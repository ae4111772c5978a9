/*
 * Recognises a protocol from the opening bytes of a stream by offering the chunk to registered
 * matchers until one accepts it. HTTP is matched by one shared regular expression, SSH and TLS by
 * direct byte comparison. No matcher keeps state between chunks, so headers split over two chunks
 * do not add up to a match.
 */
#include "tunnel/classification/classification.h"

#include <re2/re2.h>

namespace classification {
namespace {

constexpr const char* kHTTPMethods[] = {"OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT"};

const RE2& httpPattern() {
  static const RE2* re = [] {
    std::string methods;
    for (const char* m : kHTTPMethods) {
      if (!methods.empty()) methods += '|';
      methods += m;
    }
    // (?s) is off by default in RE2, so "." excludes "\n" except the one
    // before [01], which must accept any byte: write it as (?s:.).
    std::string pattern = "^(" + methods + ") [^\\s]+ HTTP/[12]((?s:.)[01])?\r\n(.*\r\n)*\r\n";
    // Latin-1 makes each byte one character, so chunks that are not valid UTF-8 can still match.
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    return new RE2(pattern, opts);
  }();
  return *re;
}

}  // namespace

std::pair<bool, std::string> HTTPClassifier::Classify(std::string_view chunk) const {
  // The pattern is anchored only at the start, so body bytes may follow the blank line that ends
  // the headers.
  bool ok = RE2::PartialMatch(re2::StringPiece(chunk.data(), chunk.size()), httpPattern());
  return {ok, "http"};
}

std::pair<bool, std::string> SSHClassifier::Classify(std::string_view chunk) const {
  bool ok = (chunk.size() > 2 && chunk.substr(0, 3) == "SSH") || chunk.find("OpenSSH") != std::string_view::npos;
  return {ok, "ssh"};
}

std::pair<bool, std::string> TLSClassifier::Classify(std::string_view chunk) const {
  // The size check comes first because the bytes are indexed: 22, 3, 1 passes, while 22, 3 alone
  // stops here.
  bool ok = chunk.size() >= 3 && static_cast<unsigned char>(chunk[0]) == 22 && chunk[1] == 3 && chunk[2] >= 1 &&
            chunk[2] <= 4;
  return {ok, "tls"};
}

Sorter Sorter::WithDefaults() {
  Sorter s;
  s.Register("http", std::make_shared<HTTPClassifier>());
  s.Register("ssh", std::make_shared<SSHClassifier>());
  s.Register("tls", std::make_shared<TLSClassifier>());
  return s;
}

void Sorter::Register(std::string label, std::shared_ptr<const Classifier> c) {
  // Registering a label again replaces its classifier.
  classifiers_[std::move(label)] = std::move(c);
}

std::string Sorter::Sort(std::string_view chunk) const {
  for (const auto& [label, c] : classifiers_) {
    // Returns the classifier's own name, not the key it was registered under.
    if (auto [ok, name] = c->Classify(chunk); ok) return name;
  }
  return "";
}

const Sorter& DefaultSorter() {
  static const Sorter* sorter = new Sorter(Sorter::WithDefaults());
  return *sorter;
}

}  // namespace classification
