/*
 * Folds ASCII letters and drops one trailing dot, either into a canonical form or on the fly while
 * comparing.
 */
#include "utils/nets/hostnames.h"

#include <algorithm>

namespace nets {

namespace {

constexpr char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view withoutTrailingDot(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

}  // namespace

std::string_view CanonicalHost(std::string_view host, std::string& scratch) {
  host = withoutTrailingDot(host);
  if (std::none_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return host;
  scratch.assign(host);
  for (char& c : scratch) c = fold(c);
  return scratch;
}

std::string CanonicalHost(std::string_view host) {
  std::string scratch;
  // The view may point into the local scratch, so it is copied before that goes away.
  return std::string(CanonicalHost(host, scratch));
}

bool SameHost(std::string_view a, std::string_view b) {
  a = withoutTrailingDot(a);
  b = withoutTrailingDot(b);
  // Given both ends, std::equal also refuses names of different length.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return fold(x) == fold(y); });
}

}  // namespace nets
