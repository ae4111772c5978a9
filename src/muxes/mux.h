// Mux: serves several protocols on one TCP listener by sniffing the first
// bytes of every accepted connection.
//
//   auto mux = muxes::Mux::New(acceptor);
//   auto socks = mux->Match(muxes::Socks5());
//   mux->Handle(muxes::Http1Fast(), [srv](muxes::Conn c) { srv->ServeConn(std::move(c)); });
//   auto h2 = mux->Match(muxes::Http2());
//   runtime::Spawn(mux->Serve());
//
// Each accepted connection is sniffed on a task of its own, so a slow or
// silent peer never holds up the accept loop or other connections; while it
// stays silent it costs its socket and the coroutine frame (the sniff buffer is
// at most kMaxSniffBytes). Matchers are tried in registration order on the
// bytes seen so far: the first one that matches wins, provided every earlier
// matcher has already ruled the connection out; a matcher that cannot decide
// yet makes the mux read more. A connection that no matcher takes, or that ends
// before one decides, is closed. There is no time limit on sniffing.
//
// The chosen handler receives the socket and every byte read while sniffing,
// unchanged; the consumer replays them (see ReplayStream).
//
// Connections waiting for a sub-listener's consumer to take them are bounded
// (kMaxWaiting by default): at the bound the accept loop pauses and further
// connections wait in the kernel's listen queue, in order, so that a consumer
// that falls behind does not make the mux hold ever more descriptors.
// Connections still being sniffed do not count: silent peers must not stop
// the port.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/errors/errors.h"
#include "utils/events/queue.h"

namespace muxes {

// The largest prefix any matcher may ask for; a matcher still undecided with
// this many bytes is taken as no match.
inline constexpr size_t kMaxSniffBytes = 32;

// An accepted connection handed to a protocol: its socket and the bytes the
// mux already read from it.
struct Conn {
  boost::asio::ip::tcp::socket socket;
  std::string sniffed;
  boost::asio::ip::tcp::endpoint peer;  // as accept reported it
};

enum class Verdict { kMatch, kNoMatch, kNeedMore };

// Decides on the bytes received so far (never empty).
using Matcher = std::function<Verdict(std::string_view prefix)>;

// SOCKS5: at least 2 bytes, the first is 5.
Matcher Socks5();
// HTTP/1: the request line starts with OPTIONS, GET, HEAD, POST, PUT, DELETE,
// TRACE or CONNECT followed by a space.
Matcher Http1Fast();
// HTTP/2: the client connection preface "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n".
Matcher Http2();

// Called on the connection's sniffing task; it should hand the connection
// off quickly (spawn a task) rather than serve it there.
using Handler = std::function<void(Conn)>;

// A sub-listener: the connections one matcher took, in arrival order.
class Listener {
 public:
  explicit Listener(size_t backlog);
  // Waits for the next connection; fails once the listener is closed.
  boost::asio::awaitable<errors::Result<Conn>> Accept();
  // Wakes every waiting Accept with an error; connections still queued are
  // closed when the listener goes away.
  void Close();

 private:
  friend class Mux;
  boost::asio::awaitable<void> deliver(Conn c);
  events::Queue<std::shared_ptr<Conn>> queue_;
};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  // Tasks keep the mux alive while they run, so it is always shared.
  static constexpr size_t kMaxWaiting = 256;
  static std::shared_ptr<Mux> New(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                  size_t max_waiting = kMaxWaiting);
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registration happens before Serve starts.
  void Handle(Matcher matcher, Handler handler);
  std::shared_ptr<Listener> Match(Matcher matcher, size_t backlog = 16);

  // The accept loop. Accept errors are logged and serving goes on (after a
  // short pause, so a persistent error such as a full descriptor table does
  // not spin); it returns only once Close is called.
  boost::asio::awaitable<void> Serve();

  // Stops accepting, closes connections still being sniffed and closes the
  // sub-listeners. Connections already handed over are the handlers' own.
  void Close();

  // Connections currently being sniffed (for tests and diagnostics).
  size_t Sniffing() const;
  // Connections sniffed and waiting for a sub-listener's consumer.
  size_t Waiting() const { return waiting_.load(); }
  // The accept loop holds an accepted connection and waits for room, leaving
  // the rest in the kernel's queue (for tests and diagnostics).
  bool Paused() const { return paused_.load(); }

 private:
  struct Route {
    Matcher matcher;
    Handler handler;
    std::shared_ptr<Listener> listener;  // set instead of handler by Match
  };
  struct Pending;

  Mux(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, size_t max_waiting);
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> sniff(std::shared_ptr<Pending> p, uint64_t id);
  // Index of the route to take, -1 to close, -2 to read more.
  int decide(std::string_view prefix) const;

  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  // The acceptor is used only on this strand, so Close may come from any thread.
  boost::asio::strand<boost::asio::any_io_executor> accept_strand_;
  std::vector<Route> routes_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::atomic<bool> closed_{false};
  const size_t max_waiting_;
  std::atomic<size_t> waiting_{0};
  std::atomic<bool> paused_{false};
  events::Queue<bool> wake_ = events::MakeQueue<bool>(1);  // for the paused accept loop

  mutable std::mutex mu_;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, std::weak_ptr<Pending>> pending_;
};

}  // namespace muxes
