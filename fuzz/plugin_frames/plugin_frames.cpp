// Plugin input as the host could send it: a byte stream cut into frames at
// arbitrary read boundaries, each payload a protobuf Payload whose Data is
// one of the JSON bodies.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin/bodies.h"
#include "plugin/client/frames.h"
#include "plugin/v1/plugin.pb.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void bodies(const std::string& text) {
  plugin::StartReq s;
  plugin::CommandData c;
  plugin::AppIdRes a;
  plugin::Status st;
  (void)plugin::FromJson(text, s);
  (void)plugin::FromJson(text, a);
  (void)plugin::FromJson(text, st);
  if (!plugin::FromJson(text, c)) {
    // What we write we read back unchanged (strings that were valid UTF-8).
    plugin::CommandData back;
    check(!plugin::FromJson(plugin::ToJson(c), back));
    check(back.Type == c.Type && back.Data == c.Data);
  }
  if (!plugin::FromJson(text, st)) {
    plugin::Status back;
    check(!plugin::FromJson(plugin::ToJson(st), back));
    check(back.Status == st.Status && back.ListenPort == st.ListenPort && back.Msg == st.Msg);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = data[0] % 64 + 1;  // read sizes
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  plugin::client::FrameDecoder d;
  std::string consumed;
  for (size_t i = 0; i < stream.size(); i += step) {
    d.Feed(stream.substr(i, step));
    while (auto payload = d.Next()) {
      auto frame = plugin::client::EncodeFrame(*payload);
      check(frame.ok());
      consumed += *frame;
      vyr::plugin::v1::Payload p;
      if (p.ParseFromString(*payload)) bodies(p.data());
      bodies(*payload);
    }
  }
  // Frames re-encoded are exactly the bytes consumed; the rest is pending.
  check(stream.substr(0, consumed.size()) == consumed);
  check(consumed.size() + d.Pending() == stream.size());
  return 0;
}
