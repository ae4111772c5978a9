#include "ctl/api_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <limits>
#include <optional>

#include "apikeys/api_file.h"
#include "apikeys/apikeys.h"
#include "ctl/response_frames.h"
#include "rpc/status.h"

namespace ctl {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr char kService[] = "/vyr.dashboard.DashboardService/";
constexpr char kContentType[] = "application/grpc-web+proto";
// The largest answer message we take; the connection table of a busy client
// is the largest.
constexpr size_t kMaxMessage = 64u << 20;

errors::Error notRunning(std::string message) {
  return errors::Error::WithPayload(std::move(message), NotRunning{}, false);
}

std::string frame(const std::string& payload) {
  std::string out(5, '\0');
  auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(1 + i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
  return out + payload;
}

struct Exchange {
  std::string target;
  std::string contentType;
  std::string body;
  bool withOrigin = false;
  // The head arrived (status, fields); an error ends the exchange.
  std::function<errors::Error(int status, const http::fields&)> onHead;
  // A piece of the body; false ends the exchange early.
  std::function<bool(std::string_view)> onBody;
};

errors::Error httpRefusal(int status) {
  switch (status) {
    case 401:
      return errors::Error::New("the client refused the key (401): it is not the key of this client's run");
    case 403:
      return errors::Error::New("the client refused the call (403): it runs under another account");
    default:
      return errors::Error::New("the client answered HTTP " + std::to_string(status));
  }
}

asio::awaitable<errors::Error> exchange(const Endpoint& ep, std::chrono::milliseconds idle, const Exchange& x) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(idle);
  asio::ip::tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(ep.port));
  auto [cerr] = co_await stream.async_connect(to, kTuple);
  if (cerr == asio::error::connection_refused) {
    co_return notRunning("no client is listening on port " + std::to_string(ep.port));
  }
  if (cerr) co_return errors::Error::New("connect to 127.0.0.1:" + std::to_string(ep.port) + ": " + cerr.message());

  std::string host = "127.0.0.1:" + std::to_string(ep.port);
  http::request<http::string_body> req{http::verb::post, x.target, 11};
  req.set(http::field::host, host);
  req.set(http::field::content_type, x.contentType);
  req.set(apikeys::kHeader, ep.key);
  req.set(http::field::user_agent, "varnell-ctl");
  if (x.withOrigin) req.set(http::field::origin, "http://" + host);
  if (x.contentType == kContentType) {
    req.set("x-grpc-web", "1");
    req.set(http::field::accept, kContentType);
  }
  req.set(http::field::connection, "close");
  req.body() = x.body;
  req.prepare_payload();
  stream.expires_after(idle);
  auto [werr, wn] = co_await http::async_write(stream, req, kTuple);
  if (werr) co_return errors::Error::New("send to the client: " + werr.message());

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(std::numeric_limits<uint64_t>::max());
  stream.expires_after(idle);
  auto [herr, hn] = co_await http::async_read_header(stream, buf, parser, kTuple);
  if (herr) co_return errors::Error::New("read the client's answer: " + herr.message());
  if (auto err = x.onHead(parser.get().result_int(), parser.get().base())) co_return err;

  std::array<char, 16384> piece;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    stream.expires_after(idle);
    auto [rerr, rn] = co_await http::async_read_some(stream, buf, parser, kTuple);
    if (rerr == http::error::need_buffer) rerr = {};
    size_t got = piece.size() - parser.get().body().size;
    if (got > 0 && !x.onBody(std::string_view(piece.data(), got))) co_return errors::Error();
    if (rerr == asio::error::timed_out || rerr == beast::error::timeout) {
      co_return errors::Error::New("the client did not answer within " + std::to_string(idle.count()) + " ms");
    }
    if (rerr) co_return errors::Error::New("read the client's answer: " + rerr.message());
  }
  co_return errors::Error();
}

errors::Error runExchange(const Endpoint& ep, std::chrono::milliseconds idle, const Exchange& x) {
  asio::io_context ioc;
  errors::Error result = errors::Error::New("the call did not end");
  asio::co_spawn(ioc, exchange(ep, idle, x), [&](std::exception_ptr e, errors::Error err) {
    result = e ? errors::Error::New("the call failed unexpectedly") : std::move(err);
    // The stream's expiry timer outlives an exchange that ended early.
    ioc.stop();
  });
  ioc.run();
  return result;
}

// A gRPC-web call: every answer message goes to `onMessage`.
errors::Error grpcCall(const Endpoint& ep, std::chrono::milliseconds idle, std::string_view method,
                       const google::protobuf::Message& req, const std::function<bool(const std::string&)>& onMessage) {
  ResponseFrames frames(kMaxMessage);
  std::optional<rpc::Status> status;
  bool stopped = false;
  errors::Error bodyErr;
  Exchange x;
  x.target = std::string(kService) + std::string(method);
  x.contentType = kContentType;
  x.body = frame(req.SerializeAsString());
  x.onHead = [&](int code, const http::fields& fields) -> errors::Error {
    if (code != 200) return httpRefusal(code);
    rpc::Metadata md;
    for (const auto& f : fields) md.emplace_back(std::string(f.name_string()), std::string(f.value()));
    status = StatusFromFields(md);  // a trailers-only answer
    return {};
  };
  x.onBody = [&](std::string_view piece) {
    if (auto err = frames.Feed(piece)) {
      bodyErr = err;
      return false;
    }
    for (auto& m : frames.TakeMessages()) {
      if (!onMessage(m)) {
        stopped = true;
        return false;
      }
    }
    // The trailers end the call, whether or not the body's end follows at once.
    return !frames.Trailer();
  };
  if (auto err = runExchange(ep, idle, x)) return err;
  if (bodyErr) return errors::Error::Wrap(bodyErr, "the client's answer");
  if (stopped) return {};
  if (frames.Trailer()) status = frames.Trailer();
  if (!status) return errors::Error::New("the client's answer ended without a status");
  if (!status->ok()) return rpc::StatusError(*status);
  return {};
}

}  // namespace

bool IsNotRunning(const errors::Error& err) { return err && err.As<NotRunning>() != nullptr; }

errors::Result<Endpoint> Locate(int port, const std::string& key) {
  auto dir = apikeys::ApiDir();
  errors::Result<apikeys::ApiInfo> info = dir.ok() ? apikeys::ReadApiFile(*dir) : errors::Result<apikeys::ApiInfo>(dir.error());
  Endpoint ep;
  ep.port = port;
  ep.key = key;
  if (port == 0) {
    if (!info.ok()) {
      return notRunning("no running client found (" + info.error().Message() + ")");
    }
    ep.port = info->port;
  }
  if (info.ok() && info->port == ep.port) ep.pid = info->pid;
  if (ep.key.empty()) {
    if (!info.ok()) return errors::Error::New("no key for port " + std::to_string(port) + ": give --key (" +
                                              info.error().Message() + ")");
    ep.key = info->secret;
  }
  return ep;
}

errors::Error ApiClient::Unary(std::string_view method, const google::protobuf::Message& req,
                               google::protobuf::Message& res) const {
  bool got = false;
  errors::Error parseErr;
  auto err = grpcCall(ep_, idle_, method, req, [&](const std::string& bytes) {
    if (!res.ParseFromString(bytes)) parseErr = errors::Error::New("the client's answer does not parse");
    got = true;
    return true;
  });
  if (err) return err;
  if (parseErr) return parseErr;
  if (!got) return errors::Error::New("the client's answer carried no message");
  return {};
}

errors::Error ApiClient::Stream(std::string_view method, const google::protobuf::Message& req,
                                const std::function<bool(const std::string&)>& onMessage) const {
  return grpcCall(ep_, idle_, method, req, onMessage);
}

errors::Result<std::string> ApiClient::Diagnostics(const std::function<void(uint64_t, uint64_t)>& onProgress) const {
  std::string zip;
  uint64_t total = 0;
  Exchange x;
  x.target = "/diagnostics";
  x.contentType = "application/octet-stream";
  x.withOrigin = true;
  x.onHead = [&](int code, const http::fields& fields) -> errors::Error {
    if (code != 200) return httpRefusal(code);
    auto len = fields[http::field::content_length];
    if (!len.empty()) total = std::strtoull(std::string(len).c_str(), nullptr, 10);
    return {};
  };
  x.onBody = [&](std::string_view piece) {
    zip.append(piece);
    if (onProgress) onProgress(zip.size(), total);
    return true;
  };
  if (auto err = runExchange(ep_, idle_, x)) return err;
  if (total != 0 && zip.size() != total) return errors::Error::New("the bundle ended early");
  return zip;
}

}  // namespace ctl
