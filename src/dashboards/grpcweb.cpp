#include "dashboards/grpcweb.h"

#include <array>
#include <cctype>

namespace dashboards::grpcweb {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kFrameHeader = 5;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;  // the URL-safe letters are accepted too
  if (c == '/' || c == '_') return 63;
  return -1;
}

// One group of four characters, the last one or two possibly '='.
bool decodeGroup(std::string_view g, std::string& out) {
  int pad = 0;
  if (g[3] == '=') pad = g[2] == '=' ? 2 : 1;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int s = 0;
    if (i >= 4 - pad) {
      if (g[i] != '=') return false;
    } else {
      s = sextet(g[i]);
      if (s < 0) return false;
    }
    v = (v << 6) | static_cast<uint32_t>(s);
  }
  out.push_back(static_cast<char>(v >> 16));
  if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
  if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  return true;
}

void appendFrame(std::string& out, uint8_t flag, std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(flag));
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(payload);
}

bool validKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

ContentKind ClassifyContentType(std::string_view content_type) {
  std::string ct = lower(trim(content_type.substr(0, content_type.find(';'))));
  std::string_view v(ct);
  constexpr std::string_view kText = "application/grpc-web-text";
  constexpr std::string_view kBinary = "application/grpc-web";
  ContentKind kind;
  if (v.starts_with(kText)) {
    v.remove_prefix(kText.size());
    kind = ContentKind::Text;
  } else if (v.starts_with(kBinary)) {
    v.remove_prefix(kBinary.size());
    kind = ContentKind::Binary;
  } else {
    return ContentKind::NotGrpcWeb;
  }
  if (v.empty() || v == "+proto") return kind;
  if (v.front() == '+') return ContentKind::UnsupportedCodec;
  return ContentKind::NotGrpcWeb;
}

std::string ResponseContentType(Format format) {
  return format == Format::Text ? "application/grpc-web-text+proto" : "application/grpc-web+proto";
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<rpc::Status> RequestDecoder::Feed(std::string_view chunk) {
  if (failed_) return failed_;
  if (format_ == Format::Binary) return feedBinary(chunk);
  std::string bytes;
  for (char c : chunk) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    text_group_.push_back(c);
    if (text_group_.size() < 4) continue;
    if (!decodeGroup(text_group_, bytes)) {
      failed_ = rpc::Status{rpc::Code::Internal, "grpc-web: malformed base64 request body"};
      return failed_;
    }
    text_group_.clear();
  }
  return feedBinary(bytes);
}

std::optional<rpc::Status> RequestDecoder::feedBinary(std::string_view bytes) {
  pending_.append(bytes);
  size_t pos = 0;
  while (pending_.size() - pos >= kFrameHeader) {
    const auto* h = reinterpret_cast<const uint8_t*>(pending_.data() + pos);
    if (h[0] != 0) {
      failed_ = h[0] == 1 ? rpc::Status{rpc::Code::Unimplemented, "grpc-web: compressed requests are not supported"}
                          : rpc::Status{rpc::Code::Internal, "grpc: invalid compressed flag in message"};
      return failed_;
    }
    size_t len = (size_t(h[1]) << 24) | (size_t(h[2]) << 16) | (size_t(h[3]) << 8) | size_t(h[4]);
    if (len > max_) {
      failed_ = rpc::Status{rpc::Code::ResourceExhausted,
                            "grpc: received message larger than max (" + std::to_string(len) + " vs. " +
                                std::to_string(max_) + ")"};
      return failed_;
    }
    if (pending_.size() - pos - kFrameHeader < len) break;
    messages_.emplace_back(pending_, pos + kFrameHeader, len);
    pos += kFrameHeader + len;
  }
  pending_.erase(0, pos);
  return std::nullopt;
}

std::optional<rpc::Status> RequestDecoder::Finish() {
  if (failed_) return failed_;
  if (!text_group_.empty() || !pending_.empty()) {
    failed_ = rpc::Status{rpc::Code::Internal, "grpc-web: request body ends inside a message"};
  }
  return failed_;
}

std::string EncodeMessage(std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeader + payload.size());
  appendFrame(out, 0x00, payload);
  return out;
}

std::string EncodeHeaderFrame(const rpc::Metadata& fields) {
  std::string block;
  for (const auto& [k, v] : fields) {
    block += k;
    block += ": ";
    block += v;
    block += "\r\n";
  }
  std::string out;
  appendFrame(out, 0x80, block);
  return out;
}

std::string EncodeTrailers(const rpc::Status& status, const rpc::Metadata& trailers) {
  rpc::Metadata fields;
  fields.emplace_back("grpc-status", std::to_string(static_cast<int>(status.code)));
  if (!status.message.empty()) fields.emplace_back("grpc-message", rpc::EncodeGrpcMessage(status.message));
  for (const auto& [k, v] : trailers) {
    std::string key = lower(k);
    if (key == "grpc-status" || key == "grpc-message" || !validKey(key)) continue;
    // Values travel in a text block: binary ones as base64, the rest with
    // line breaks taken out so that they cannot forge another field.
    std::string value = key.ends_with("-bin") ? Base64Encode(v) : v;
    for (char& c : value) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    fields.emplace_back(std::move(key), std::move(value));
  }
  return EncodeHeaderFrame(fields);
}

std::optional<rpc::Metadata> ParseMetadataLines(std::string_view text) {
  rpc::Metadata md;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    line = trim(line);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string key = lower(trim(line.substr(0, colon)));
    if (!validKey(key)) return std::nullopt;
    md.emplace_back(std::move(key), std::string(trim(line.substr(colon + 1))));
  }
  return md;
}

WsRequestReader::State WsRequestReader::fail(rpc::Code code, std::string message) {
  failure_ = rpc::Status{code, std::move(message)};
  state_ = State::Failed;
  return state_;
}

WsRequestReader::State WsRequestReader::Feed(std::string_view message) {
  if (state_ != State::NeedMore) return state_;
  if (!have_headers_) {
    auto md = ParseMetadataLines(message);
    if (!md) return fail(rpc::Code::Internal, "grpc-web: malformed request metadata");
    md_ = std::move(*md);
    have_headers_ = true;
    return state_;
  }
  if (message.empty()) return fail(rpc::Code::Internal, "grpc-web: empty websocket message");
  if (message.front() == 0x01 && message.size() == 1) {
    if (auto st = body_.Finish()) return fail(st->code, st->message);
    if (body_.Messages().size() != 1) {
      return fail(rpc::Code::Internal, "grpc: expected exactly one request message");
    }
    request_ = std::move(body_.Messages().front());
    state_ = State::Ready;
    return state_;
  }
  if (message.front() != 0x00) return fail(rpc::Code::Internal, "grpc-web: unknown websocket message type");
  if (auto st = body_.Feed(message.substr(1))) return fail(st->code, st->message);
  if (body_.Messages().size() > 1) {
    return fail(rpc::Code::Internal, "grpc: expected exactly one request message");
  }
  return state_;
}

}  // namespace dashboards::grpcweb
