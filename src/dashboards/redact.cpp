#include "dashboards/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>

namespace dashboards {
namespace {

// JSON quoted inside a JSON string writes its quotes as \", one level deeper
// as \\\", and so on: a quote after r backslashes belongs to the level given
// by the number of trailing one bits of r (an even run, "\\" pairs, is level
// 0). Strings nested deeper than this are left to the other rules.
constexpr int kMaxLevel = 4;
// Longer strings are not member names worth looking at.
constexpr size_t kMaxName = 64;
// How far a value may run past a line that looks like a new record.
constexpr size_t kMaxLookahead = 64 * 1024;

int quoteLevel(size_t run) { return std::countr_one(run); }
size_t prefixLen(int level) { return (size_t{1} << level) - 1; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool alnum(char c) { return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'z'); }

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// Counts the backslashes right before each other character of a text read
// in order: Next is false for a backslash, else it gives that count.
class Backslashes {
 public:
  bool Next(char c, size_t& before) {
    if (c == '\\') {
      ++run_;
      return false;
    }
    before = run_;
    run_ = 0;
    return true;
  }
  void Reset() { run_ = 0; }

 private:
  size_t run_ = 0;
};

bool sensitiveName(std::string_view name) {
  if (name.size() > kMaxName) return false;
  std::string n;
  for (char c : name) n += lower(c);
  for (const char* part : {"token", "ticket", "secret", "password", "passwd", "credential", "authorization", "cookie",
                           "passport", "apikey", "api_key"}) {
    if (n.find(part) != std::string::npos) return true;
  }
  return n == "code" || n == "username" || n == "useravatar";
}

// A string at `level` holding kRedacted, to stand for a value of any type.
std::string redactedString(int level) {
  std::string q(prefixLen(level), '\\');
  q += '"';
  return q + kRedacted + q;
}

struct Replaced {
  std::string text;
  // Where the original text goes on; its scan starts afresh there.
  size_t resume;
};

// The value of a member at `level` that starts at v. A value never runs
// past the end of a string of a lower level that encloses it, and only an
// array or object outside any string goes on past its line (pretty-printed
// JSON), up to a line that starts a new record.
Replaced redactValue(std::string_view in, size_t v, int level) {
  const size_t p = prefixLen(level);
  if (v + p < in.size() && in[v + p] == '"' && in.substr(v, p) == std::string(p, '\\')) {
    std::string opener(in.substr(v, p + 1));
    Backslashes slashes;
    for (size_t k = v + p + 1; k < in.size(); ++k) {
      char c = in[k];
      size_t r = 0;
      if (!slashes.Next(c, r)) continue;
      if (c == '\n') return {opener + kRedacted, k};
      if (c != '"') continue;
      int l = quoteLevel(r);
      if (l == level) return {opener + kRedacted + std::string(in.substr(k - p, p + 1)), k + 1};
      if (l < level) return {opener + kRedacted, k - prefixLen(l)};
    }
    return {opener + kRedacted, in.size()};
  }
  if (v < in.size() && (in[v] == '[' || in[v] == '{')) {
    int nest = 0;
    bool inString = false;
    Backslashes slashes;
    // A line that opens an object may start the next record of a log, or
    // be an element of a pretty-printed document that put it at the start
    // of a line. Look on for the close for a while; without one the value
    // ends where that line begins.
    size_t recordStart = std::string_view::npos;
    size_t k = v;
    for (; k < in.size(); ++k) {
      char c = in[k];
      size_t r = 0;
      if (!slashes.Next(c, r)) continue;
      if (c == '\n' && (level > 0 || inString)) break;
      if (c == '\n' && recordStart == std::string_view::npos && k + 1 < in.size() && in[k + 1] == '{') recordStart = k;
      if (recordStart != std::string_view::npos && k - recordStart > kMaxLookahead) break;
      if (c == '"') {
        int l = quoteLevel(r);
        if (l < level) return {redactedString(level), k - prefixLen(l)};
        if (l == level) inString = !inString;
        continue;
      }
      if (inString) continue;
      if (c == '[' || c == '{') {
        ++nest;
      } else if ((c == ']' || c == '}') && --nest == 0) {
        return {redactedString(level), k + 1};
      }
    }
    return {redactedString(level), std::min(k, recordStart)};
  }
  size_t k = v;
  while (k < in.size() && (alnum(in[k]) || in[k] == '.' || in[k] == '+' || in[k] == '-')) ++k;
  if (k == v) return {"", v};
  return {redactedString(level), k};
}

// The length of a header name at i whose value is hidden, or 0:
// Authorization and Cookie, and so Proxy-Authorization and Set-Cookie.
size_t headerNameAt(std::string_view in, size_t i) {
  if ((lower(in[i]) != 'a' && lower(in[i]) != 'c') || (i > 0 && alnum(in[i - 1]))) return 0;
  for (std::string_view name : {std::string_view("authorization"), std::string_view("cookie")}) {
    if (in.size() - i < name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = lower(in[i + k]) == name[k];
    if (same && (i + name.size() == in.size() || !alnum(in[i + name.size()]))) return name.size();
  }
  return 0;
}

// Where a header's value that starts at v ends: with its line, also where
// the line break is written as an escape ("\r\n" in a JSON string), and
// with the innermost string that holds it (`depth` strings are open).
size_t headerValueEnd(std::string_view in, size_t v, int depth) {
  Backslashes slashes;
  for (size_t k = v; k < in.size(); ++k) {
    char c = in[k];
    size_t r = 0;
    if (!slashes.Next(c, r)) continue;
    if (c == '\n' || c == '\r') return k;
    if ((c == 'r' || c == 'n') && r > 0) return k - 1;
    if (c == '"' && quoteLevel(r) < depth) return k - prefixLen(quoteLevel(r));
  }
  return in.size();
}

// JSON members with a sensitive name at every quoting level, and headers
// whose value is a credential. One pass that tracks how deep in quoted JSON
// it is; a line break starts afresh, as JSON strings hold none.
std::string redactStructured(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t done = 0;
  std::array<size_t, kMaxLevel + 1> open{};
  int depth = 0;
  Backslashes slashes;
  size_t i = 0;
  auto replace = [&](size_t from, const std::string& text, size_t resume) {
    out.append(in.substr(done, from - done));
    out += text;
    done = i = resume;
    slashes.Reset();
  };
  while (i < in.size()) {
    char c = in[i];
    size_t r = 0;
    if (!slashes.Next(c, r)) {
      ++i;
      continue;
    }
    if (c == '\n') depth = 0;
    if (c != '"') {
      if (size_t len = headerNameAt(in, i)) {
        size_t colon = skipBlanks(in, i + len);
        if (colon < in.size() && in[colon] == ':') {
          size_t v = skipBlanks(in, colon + 1);
          size_t end = headerValueEnd(in, v, depth);
          if (end > v) {
            replace(v, kRedacted, end);
            continue;
          }
        }
      }
      ++i;
      continue;
    }
    ++i;
    int level = quoteLevel(r);
    if (level > kMaxLevel || level > depth) continue;
    if (level == depth) {
      open[depth++] = i;
      continue;
    }
    // The string opened at `level` (and any deeper one) ends here: a
    // member's name when a colon follows.
    depth = level;
    size_t nameEnd = i - 1 - prefixLen(level);
    size_t colon = skipBlanks(in, i);
    if (colon >= in.size() || in[colon] != ':' || nameEnd < open[level]) continue;
    if (!sensitiveName(in.substr(open[level], nameEnd - open[level]))) continue;
    size_t v = skipBlanks(in, colon + 1);
    auto rep = redactValue(in, v, level);
    replace(v, rep.text, rep.resume);
  }
  out.append(in.substr(done));
  return out;
}

struct Rule {
  Rule(const std::string& pattern, const char* r) : re(pattern), rewrite(r) {}
  RE2 re;
  const char* rewrite;
};

const std::vector<std::unique_ptr<Rule>>& rules() {
  static auto* r = [] {
    auto* v = new std::vector<std::unique_ptr<Rule>>();
    auto add = [v](const std::string& pattern, const char* rewrite) {
      v->push_back(std::make_unique<Rule>(pattern, rewrite));
    };
    add(R"re((?i)(bearer\s+)[a-z0-9._~+/=-]+)re", R"re(\1[redacted])re");
    // Parameter names stand alone or end a longer name; "code" only after
    // "_", so that "barcode=" stays. A name starts after a character that
    // cannot be part of it, or after a percent-encoded separator.
    const std::string name =
        R"re((?i)((?:^|[^a-z0-9_%]|%[0-9a-f]{2}))re"
        R"re((?:[a-z0-9_]*(?:token|ticket|secret|password|passwd|credential)|(?:[a-z0-9]+_)*code))re";
    // "%7C" or "|" may join the code to its redirect URI in a sign-in
    // credential: the value runs to the next separator.
    add(name + R"re(=)[^&\s"'<>\\]+)re", R"re(\1[redacted])re");
    // Inside an encoded URL the value ends at an encoded "&".
    add(name + R"re(%3d)(?:[^%&\s"'<>\\]|%[013-9a-f][0-9a-f]|%2[0-57-9a-f])+)re", R"re(\1[redacted])re");
    add(R"re((?i)\b([a-z][a-z0-9+.-]*://)[^/?#@\s"'<>\\]+@)re", R"re(\1[redacted]@)re");
    return v;
  }();
  return *r;
}

}  // namespace

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  // Longer secrets first, so that one containing another goes whole.
  std::vector<std::string> sorted;
  for (const auto& s : secrets) {
    if (s.size() >= 3) sorted.push_back(s);
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // Rebuilt once per secret: replacing in place would move the rest of a
  // 64 MiB text for every occurrence.
  for (const auto& s : sorted) {
    std::string next;
    next.reserve(out.size());
    size_t from = 0;
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, from)) {
      next.append(out, from, at - from);
      next += kRedacted;
      from = at + s.size();
    }
    next.append(out, from);
    out.swap(next);
  }
  out = redactStructured(out);
  for (const auto& rule : rules()) RE2::GlobalReplace(&out, rule->re, rule->rewrite);
  return out;
}

}  // namespace dashboards
