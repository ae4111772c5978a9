/*
 * Turns the plugin message structs into JSON text and back. Writing builds an ordered JSON object
 * and passes it through encode, which dumps it and escapes characters that matter in HTML. Reading
 * goes through decode, which parses the text and hands each known value to a Member, a setter
 * bound to a field of a fresh struct. The caller's struct is replaced only after the whole text
 * has been accepted, so a failed read leaves it as it was.
 */
#include "plugin/bodies.h"

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace plugin {

namespace {

using Json = nlohmann::ordered_json;

std::string encode(const Json& j) {
  // Compact output with UTF-8 kept as it is; the replace handler turns invalid UTF-8 into U+FFFD
  // where the default would throw.
  std::string raw = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  // These bytes occur only inside strings, so replacing them keeps the text valid.
  for (size_t i = 0; i < raw.size(); ++i) {
    char ch = raw[i];
    if (ch == '<') {
      out += "\\u003c";
    } else if (ch == '>') {
      out += "\\u003e";
    } else if (ch == '&') {
      out += "\\u0026";
    } else if (ch == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // The escape stands for three bytes (E2 80 A8 or E2 80 A9): two are skipped here, the third
      // by the loop's own step.
      i += 2;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Without the casts, bytes above 0x7F would be negative where char is signed, which tolower
    // does not allow.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// One member: its name and how a JSON value is stored into it.
struct Member {
  std::string_view name;
  std::function<errors::Error(const Json&)> set;
};

// The setter keeps a reference to `into`, so the field must outlive the Member. A null leaves the
// field untouched and is no error.
Member stringMember(std::string_view name, std::string& into) {
  return {name, [name, &into](const Json& v) {
            if (v.is_null()) return errors::Error();
            if (!v.is_string())
              return errors::Error::New("json: cannot unmarshal " + std::string(v.type_name()) +
                                        " into member \"" + std::string(name) + "\" of type string");
            into = v.get<std::string>();
            return errors::Error();
          }};
}

Member intMember(std::string_view name, int& into) {
  return {name, [name, &into](const Json& v) {
            if (v.is_null()) return errors::Error();
            // A number written with a fraction, such as 1.5 or 1.0, is parsed as floating point
            // and meets neither test.
            bool fits =
                (v.is_number_integer() && v.get<int64_t>() >= std::numeric_limits<int>::min() &&
                 v.get<int64_t>() <= std::numeric_limits<int>::max()) ||
                (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int>::max()));
            if (!fits)
              return errors::Error::New("json: cannot unmarshal " + v.dump() + " into member \"" +
                                        std::string(name) + "\" of type int");
            into = static_cast<int>(v.get<int64_t>());
            return errors::Error();
          }};
}

errors::Error decode(std::string_view text, const std::vector<Member>& members) {
  // With exceptions off, bad syntax, empty text and text after the value all come back as a
  // discarded value.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return errors::Error::New("invalid JSON body");
  if (j.is_null()) return errors::Error();
  if (!j.is_object())
    return errors::Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into an object");
  // In document order, so a later member of the same name wins; an exact
  // name beats one that matches only without case.
  for (const auto& [key, value] : j.items()) {
    const Member* hit = nullptr;
    for (const auto& m : members) {
      if (m.name == key) {
        hit = &m;
        break;
      }
      // Keeps the first match without case but goes on looking, since an exact name may follow.
      if (!hit && foldEqual(m.name, key)) hit = &m;
    }
    if (!hit) continue;
    // Stops at the first bad value with earlier ones already stored, which is why the callers pass
    // a scratch struct.
    if (auto err = hit->set(value)) return err;
  }
  return errors::Error();
}

}  // namespace

std::string ToJson(const StartReq& v) { return encode(Json{{"code", v.Code}}); }
// Data goes in as a string, so JSON inside it is escaped, not nested as an object.
std::string ToJson(const CommandData& v) { return encode(Json{{"type", v.Type}, {"data", v.Data}}); }
std::string ToJson(const AppIdRes& v) { return encode(Json{{"appId", v.AppId}}); }
std::string ToJson(const Status& v) {
  return encode(Json{{"status", v.Status}, {"listenPort", v.ListenPort}, {"msg", v.Msg}});
}

errors::Error FromJson(std::string_view text, StartReq& v) {
  StartReq out;
  if (auto err = decode(text, {stringMember("code", out.Code)})) return err;
  v = std::move(out);
  return errors::Error();
}

errors::Error FromJson(std::string_view text, CommandData& v) {
  CommandData out;
  if (auto err = decode(text, {stringMember("type", out.Type), stringMember("data", out.Data)})) return err;
  v = std::move(out);
  return errors::Error();
}

errors::Error FromJson(std::string_view text, AppIdRes& v) {
  AppIdRes out;
  if (auto err = decode(text, {stringMember("appId", out.AppId)})) return err;
  v = std::move(out);
  return errors::Error();
}

// Reading {"status":1} into a Status that held port 10800 gives port 0, because `out` starts from
// the defaults.
errors::Error FromJson(std::string_view text, Status& v) {
  Status out;
  if (auto err = decode(text, {intMember("status", out.Status), intMember("listenPort", out.ListenPort),
                               stringMember("msg", out.Msg)}))
    return err;
  v = std::move(out);
  return errors::Error();
}

}  // namespace plugin
