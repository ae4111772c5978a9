// Typed calls and handlers over the byte-level channel and server.
//
//   rpc::UnaryMethod<LoginReq, LoginRes> login{"/vyr.client.v1.ClientService/Login"};
//   auto res = co_await login(ch, req, opts);           // errors::Result<LoginRes>
//   rpc::ServerStreamMethod<Empty, Destinations> dests{...};
//   auto reader = co_await dests(ch, Empty{}, {});      // errors::Result<ClientReader<Destinations>>
//   while (auto m = co_await reader->Read()) { if (!*m) break; use(**m); }
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "rpc/call.h"
#include "rpc/channel.h"
#include "rpc/server.h"

namespace rpc {

// Serialization failures of the typed layer.
errors::Error ParseFailure(bool server_side);

template <class M>
bool ParseMessage(const std::string& bytes, M& out) {
  return out.ParseFromString(bytes);
}

template <class Res>
class ClientReader {
 public:
  ClientReader() = default;
  explicit ClientReader(std::shared_ptr<ClientStream> s) : s_(std::move(s)) {}
  // The next message, nullopt at the end of a successful call, or the error.
  // The returned awaitable holds its own reference to the stream.
  asio::awaitable<errors::Result<std::optional<Res>>> Read() { return readFrom(s_); }
  void Cancel() { s_->Cancel(); }
  Metadata Header() const { return s_->Header(); }
  Metadata Trailer() const { return s_->Trailer(); }
  const std::shared_ptr<ClientStream>& Raw() const { return s_; }

 private:
  static asio::awaitable<errors::Result<std::optional<Res>>> readFrom(std::shared_ptr<ClientStream> s_) {
    auto r = co_await s_->Read();
    if (!r) co_return r.error();
    if (!r->has_value()) co_return std::optional<Res>();
    Res m;
    if (!ParseMessage(**r, m)) {
      s_->Cancel();
      co_return ParseFailure(false);
    }
    co_return std::optional<Res>(std::move(m));
  }

  std::shared_ptr<ClientStream> s_;
};

// Method objects may be temporaries: the call keeps its own copy of the
// path, so the returned awaitable does not refer back to the object.
template <class Req, class Res>
struct UnaryMethod {
  std::string path;
  asio::awaitable<errors::Result<Res>> operator()(std::shared_ptr<Channel> ch, Req req, CallOptions opts) const {
    return Call(std::move(ch), path, std::move(req), std::move(opts));
  }
  static asio::awaitable<errors::Result<Res>> Call(std::shared_ptr<Channel> ch, std::string path, Req req,
                                                   CallOptions opts) {
    auto r = co_await ch->Unary(std::move(path), req.SerializeAsString(), std::move(opts));
    if (!r) co_return r.error();
    Res m;
    if (!ParseMessage(*r, m)) co_return ParseFailure(false);
    co_return m;
  }
};

template <class Req, class Res>
struct ServerStreamMethod {
  std::string path;
  asio::awaitable<errors::Result<ClientReader<Res>>> operator()(std::shared_ptr<Channel> ch, Req req,
                                                               CallOptions opts) const {
    return Call(std::move(ch), path, std::move(req), std::move(opts));
  }
  static asio::awaitable<errors::Result<ClientReader<Res>>> Call(std::shared_ptr<Channel> ch, std::string path,
                                                                 Req req, CallOptions opts) {
    auto r = co_await ch->ServerStream(std::move(path), req.SerializeAsString(), std::move(opts));
    if (!r) co_return r.error();
    co_return ClientReader<Res>(std::move(*r));
  }
};

template <class Res, class Req>
asio::awaitable<errors::Result<Res>> CallUnary(std::shared_ptr<Channel> ch, std::string method, Req req,
                                               CallOptions opts) {
  return UnaryMethod<Req, Res>::Call(std::move(ch), std::move(method), std::move(req), std::move(opts));
}

// Typed writer of a server-streaming handler.
template <class Res>
class ServerWriter {
 public:
  explicit ServerWriter(MessageWriter w) : w_(std::move(w)) {}
  asio::awaitable<errors::Error> Write(const Res& m) const { return writeTo(w_, m.SerializeAsString()); }

 private:
  static asio::awaitable<errors::Error> writeTo(MessageWriter w, std::string bytes) {
    co_return co_await w.Write(std::move(bytes));
  }
  MessageWriter w_;
};
template <class Req, class Res, class F>
void RegisterUnary(Server& srv, std::string method, F fn) {
  srv.RegisterUnary(std::move(method),
                    [fn = std::move(fn)](CallContext ctx, std::string bytes) -> asio::awaitable<errors::Result<std::string>> {
                      Req req;
                      if (!ParseMessage(bytes, req)) co_return ParseFailure(true);
                      errors::Result<Res> res = co_await fn(std::move(ctx), std::move(req));
                      if (!res) co_return res.error();
                      co_return res->SerializeAsString();
                    });
}

template <class Req, class Res, class F>
void RegisterStream(Server& srv, std::string method, F fn) {
  srv.RegisterStream(std::move(method), [fn = std::move(fn)](CallContext ctx, std::string bytes,
                                                             MessageWriter w) -> asio::awaitable<errors::Error> {
    Req req;
    if (!ParseMessage(bytes, req)) co_return ParseFailure(true);
    co_return co_await fn(std::move(ctx), std::move(req), ServerWriter<Res>(std::move(w)));
  });
}

}  // namespace rpc
