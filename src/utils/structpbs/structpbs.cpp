/*
 * Turns C++ values into protobuf Values and refuses strings that are not valid UTF-8. One decoder
 * serves both the validity check and the quoting, so the bytes that make a string invalid are the
 * ones shown escaped in the error. Values held in std::any are matched against a fixed list of
 * types, and the first match is handed to NewValue.
 */
#include "utils/structpbs/structpbs.h"

#include <cstdint>
#include <map>
#include <memory>
#include <typeinfo>
#include <vector>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace structpbs {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t& rune) {
  // The caller must pass i below s.size(). On a return of 0 rune may hold a partial value, so only
  // the length tells success.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t len = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: C3 A9 starts with 3, then (3 << 6) | 0x29 gives 0xE9.
    rune = (rune << 6) | (b & 0x3F);
  }
  // Below min means the sequence is longer than needed: C0 80 decodes to 0, under 0x80. Surrogates
  // and values past 0x10FFFF are no valid characters either.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

std::string typeName(const std::type_info& t) {
#if defined(__GNUG__)
  int status = 0;
  // The demangled name comes from malloc, so it must be released with free, not delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  if (status == 0 && name) return name.get();
#endif
  return t.name();
}

template <class T>
bool tryAs(const std::any& v, errors::Result<google::protobuf::Value>& out) {
  // The pointer form of any_cast gives null on a mismatch instead of throwing. It matches the
  // exact type only: an int is not found as long.
  if (const T* p = std::any_cast<T>(&v)) {
    out = NewValue(*p);
    return true;
  }
  return false;
}

template <class... Ts>
bool tryEach(const std::any& v, errors::Result<google::protobuf::Value>& out) {
  // The fold stops at the first type that matches, so out is written at most once.
  return (tryAs<Ts>(v, out) || ...);
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      // Skips just the bad byte and decodes again from the next one: FF 41 becomes \xffA.
      ++i;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // Control characters without a short form: 0x1B becomes \x1b.
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 0xF];
        } else if (r >= 0x80 && r < 0xA0) {
          out += "\\u00";
          out += kHex[r >> 4];
          out += kHex[r & 0xF];
        } else {
          // Copies the original bytes, so readable text outside ASCII stays as it is.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

errors::Error InvalidUtf8Error(std::string_view s) { return errors::Error::New("invalid UTF-8 in string: " + Quote(s)); }

errors::Result<google::protobuf::Value> StringValue(std::string_view s) {
  if (!ValidUtf8(s)) return InvalidUtf8Error(s);
  google::protobuf::Value out;
  out.set_string_value(std::string(s));
  return out;
}

errors::Result<google::protobuf::Value> AnyValue(const std::any& v) {
  // A placeholder that tryEach overwrites on a match.
  errors::Result<google::protobuf::Value> out = errors::Error::Plain("unset");
  if (!v.has_value()) {
    google::protobuf::Value null;
    null.set_null_value(google::protobuf::NULL_VALUE);
    return null;
  }
  if (tryEach<std::string, const char*, std::string_view, bool, int, unsigned, long, unsigned long, long long,
              unsigned long long, float, double, std::nullptr_t, std::vector<std::any>, std::vector<std::string>,
              std::vector<bool>, std::vector<int>, std::vector<int64_t>, std::vector<double>,
              std::map<std::string, std::any>, std::map<std::string, std::string>>(v, out)) {
    // A match may still carry an error from NewValue; it is returned as it is, not reported as an
    // invalid type.
    return out;
  }
  return errors::Error::New("invalid type: " + typeName(v.type()));
}

}  // namespace structpbs
