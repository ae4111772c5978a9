// ClientConn: the client side of one HTTP/2 connection, carrying the calls
// of one channel. Everything but the atomics runs on its strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rpc/channel.h"
#include "rpc/detail/client_call.h"
#include "rpc/detail/h2conn.h"

namespace rpc::detail {

class ClientConn;

// What a connection needs from the channel that made it.
class ConnOwner {
 public:
  virtual ~ConnOwner() = default;
  // The keepalive interval now, in milliseconds; none when 0 or less.
  virtual int64_t KeepaliveMs() const = 0;
  // The connection closed, or takes no new calls; called on its strand.
  virtual void ConnGone(std::shared_ptr<ClientConn> conn, bool too_many_pings) = 0;
};

class ClientConn final : public H2Conn {
 public:
  ClientConn(std::unique_ptr<ByteStream> s, Strand strand, std::weak_ptr<ConnOwner> owner, std::string scheme,
             std::string authority, const ChannelOptions& o);

  std::atomic<bool> draining{false};
  bool closed_by_channel = false;

  // On strand. Takes no new calls and closes once the open ones have ended.
  void Retire();

  void StartKeepalive();

  // On strand. Sends the request headers and the one framed message.
  errors::Error startCall(const std::shared_ptr<CCall>& c, const std::string& method, std::string framed,
                          const CallOptions& o, const std::string& encoding);

  void finishCall(CCall& c, Status st, bool rst);

  // Resumes the call's waiting task once no nghttp2 callback is on the
  // stack: at the end of the current batch, or from a task of its own.
  void wake(CCall& c);

  // The application took a message: open the window again.
  void took(CCall& c, size_t n);

 protected:
  int OnBeginHeaders(const nghttp2_frame*) override { return 0; }

  int OnHeader(const nghttp2_frame* f, std::string_view name, std::string_view value) override;

  int OnFrameRecv(const nghttp2_frame* f) override;

  int OnDataChunk(uint8_t, int32_t id, const uint8_t* data, size_t len) override;

  int OnStreamClose(int32_t id, uint32_t code) override;

  void OnBatchEnd() override;

  void OnClosed(const errors::Error& reason) override;

  void OnActivity() override { last_activity_ = Clock::now(); }

 private:
  void publishMeta(CCall& c);

  void onTrailers(CCall& c);

  void markDraining(bool too_many_pings);

  void notifyChannel(bool too_many_pings);

  asio::awaitable<void> keepaliveLoop();

  std::weak_ptr<ConnOwner> owner_;
  std::string scheme_, authority_, user_agent_;
  uint32_t stream_window_;
  uint32_t max_header_list_;
  KeepaliveOptions keepalive_;
  std::map<int32_t, std::shared_ptr<CCall>> calls_;
  Clock::time_point last_activity_ = Clock::now();
  bool ping_acked_ = false;
  bool retired_ = false;
  asio::steady_timer ka_timer_;
  std::vector<std::shared_ptr<CCall>> woken_;  // resumed at the end of the batch

};

}  // namespace rpc::detail
