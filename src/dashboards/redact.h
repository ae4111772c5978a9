// Redaction of text that leaves the machine in a diagnostics bundle: log
// records (JSON lines, with HTTP exchanges and JSON documents quoted inside
// their strings), state documents and free text. Bytes in, bytes out; no
// input can make it fail, and it takes time linear in the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dashboards {

inline constexpr char kRedacted[] = "[redacted]";

// Replaces each of `secrets` (exact text; ones shorter than 3 characters are
// ignored) and whatever reads as a credential:
//  - the value of a JSON member whose name holds token, ticket, secret,
//    password, passwd, credential, authorization, cookie, passport or apikey,
//    or is code, userName or userAvatar (any case), whatever the value's
//    type; also in JSON written as a string inside another JSON string,
//    whose quotes are backslash-escaped, at any depth up to four;
//  - the rest of an Authorization or Proxy-Authorization header of any
//    scheme, and of a Cookie or Set-Cookie header;
//  - bearer values;
//  - URL user information ("scheme://user:password@");
//  - URL, fragment and form parameters named token, ticket, secret,
//    password or credential, alone or at the end of a longer name
//    ("access_token", "id_token", "refresh_token"), or code alone or after
//    "_" ("auth_code"), also percent-encoded ("code%3D").
std::string Redact(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace dashboards
