/*
 * Runs client calls over one shared HTTP/2 connection, which is dialled on demand and replaced
 * when it goes away. A call passes through its interceptor chain, gets its message framed, takes
 * the ready connection without locking the channel, and then runs on that connection's own strand.
 * When no connection is ready, the call waits on the channel's strand, which owns the connectivity
 * state, the backoff and the list of waiting calls. State changes wake the waiters, and each of
 * them looks at the state again for itself. Atomics mirror what other threads need to read.
 */
#include "rpc/channel.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "rpc/compressor.h"
#include "rpc/detail/client_call.h"
#include "rpc/detail/client_conn.h"
#include "rpc/detail/framing.h"
#include "rpc/detail/h2conn.h"
#include "utils/runtime/runtime.h"

namespace rpc {

using namespace boost::asio::experimental::awaitable_operators;

// ---------------------------------------------------------------- helpers

errors::Result<std::pair<std::string, std::string>> SplitTarget(const std::string& target) {
  std::string host, port;
  if (!target.empty() && target[0] == '[') {
    // In the bracketed form "]" must be followed directly by ":" and the port: "[::1]:443" gives
    // "::1" and "443".
    auto close = target.find(']');
    if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':') {
      return errors::Error::New("invalid target \"" + target + "\": missing port");
    }
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
  } else {
    // Splits at the last colon, so "example:80" gives "example" and "80".
    auto colon = target.rfind(':');
    if (colon == std::string::npos) return errors::Error::New("invalid target \"" + target + "\": missing port");
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return errors::Error::New("invalid target \"" + target + "\"");
  return std::make_pair(host, port);
}

// Picks the finest unit whose value fits the eight digits grpc-timeout allows, rounding up so that
// the server is not given less time than the caller. 250 ms is 250000000 ns, which is too long, so
// it is sent as "250000u".
std::string EncodeTimeout(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // An expired deadline still has to be sent as a positive value, and this is the smallest one.
  if (ns <= 0) return "1n";
  struct Unit {
    int64_t ns;
    char c;
  };
  static constexpr Unit kUnits[] = {{1, 'n'},
                                    {1000, 'u'},
                                    {1000000, 'm'},
                                    {1000000000, 'S'},
                                    {60LL * 1000000000, 'M'},
                                    {3600LL * 1000000000, 'H'}};
  for (const auto& u : kUnits) {
    int64_t v = (ns + u.ns - 1) / u.ns;
    if (v < 100000000) return std::to_string(v) + u.c;
  }
  // Not reached with a 64-bit nanosecond count, whose maximum is about 2.56 million hours.
  return "99999999H";
}

// Accepts one to eight digits and a unit letter, and gives nullopt for anything else. The length
// limit also keeps v below 100000000, so the accumulation cannot overflow.
std::optional<Clock::duration> DecodeTimeout(std::string_view text) {
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  int64_t v = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  using namespace std::chrono;
  switch (text.back()) {
    case 'n': return duration_cast<Clock::duration>(nanoseconds(v));
    case 'u': return duration_cast<Clock::duration>(microseconds(v));
    case 'm': return duration_cast<Clock::duration>(milliseconds(v));
    case 'S': return duration_cast<Clock::duration>(seconds(v));
    case 'M': return duration_cast<Clock::duration>(minutes(v));
    // Capped at 876000 hours, about 100 years, because 99999999 hours would overflow a 64-bit
    // nanosecond count. The largest minute value, about 6e18 ns, still fits.
    case 'H': return duration_cast<Clock::duration>(hours(std::min<int64_t>(v, 24 * 365 * 100)));
    default: return std::nullopt;
  }
}

using detail::ClientConn;
using detail::CCall;

// ---------------------------------------------------------------- channel state

struct Channel::Impl : std::enable_shared_from_this<Channel::Impl>, detail::ConnOwner {
  // host and port stay empty when the target does not split, which New accepts only together with
  // a custom dialer.
  std::string target, host, port;
  ChannelOptions opts;
  detail::Strand strand;
  std::shared_ptr<asio::ssl::context> tls;

  // On strand.
  ConnectivityState state = ConnectivityState::Idle;
  // The strand's own view of the current connection; ready is its copy for other threads, and the
  // two are set and cleared together on the strand.
  std::shared_ptr<ClientConn> conn;
  errors::Error last_error;
  // Zero means that no attempt has failed since the last success or Reconnect; connectTask then
  // begins with the initial value.
  std::chrono::milliseconds backoff{0};
  bool closed = false;
  // Points at timers living in suspended getConn frames; getConn takes its own out as soon as it
  // wakes.
  std::set<asio::steady_timer*> waiters;
  // Keeps track of replaced connections too, so that Close can reach those still finishing calls.
  // The pointers are weak so that this list does not keep a connection alive.
  std::vector<std::weak_ptr<ClientConn>> all_conns;
  asio::steady_timer* backoff_wait = nullptr;  // while connectTask waits out a backoff

  // The ready connection, readable without the strand: calls take it
  // directly and only queue on the strand while there is none.
  std::atomic<std::shared_ptr<ClientConn>> ready;
  std::atomic<int64_t> keepalive_ms{0};
  // Copy of state for Channel::State, which reads it from outside the strand.
  std::atomic<int> public_state{static_cast<int>(ConnectivityState::Idle)};
  std::mt19937_64 rng{std::random_device{}()};

  UnaryInvoker unary_chain;
  StreamOpener stream_chain;

  explicit Impl(detail::Strand s) : strand(std::move(s)) {}

  void setState(ConnectivityState s) {
    state = s;
    public_state.store(static_cast<int>(s));
  }
  void notifyAll() {
    // Cancelling a timer only queues its completion, so no waiter runs and edits the set during
    // this loop.
    for (auto* t : waiters) t->cancel();
  }
  double random() {
    if (opts.random) return opts.random();
    // rng has no lock of its own; the draw comes from connectTask, which runs on the strand.
    return std::uniform_real_distribution<double>(0, 1)(rng);
  }

  void startConnect();
  asio::awaitable<void> connectTask();
  asio::awaitable<errors::Result<std::unique_ptr<ByteStream>>> dial(Clock::time_point deadline);
  asio::awaitable<errors::Result<std::shared_ptr<ClientConn>>> getConn(bool wait_for_ready,
                                                                       std::optional<Clock::time_point> deadline,
                                                                       std::optional<CancelHandle> cancel);
  void onConnGone(ClientConn* c, bool too_many_pings);
  // The ready connection, or the one the strand gets when there is none.
  asio::awaitable<errors::Result<std::shared_ptr<ClientConn>>> usableConn(const CallOptions& o);

  int64_t KeepaliveMs() const override { return keepalive_ms.load(); }
  void ConnGone(std::shared_ptr<ClientConn> c, bool too_many_pings) override {
    // Moves the report onto the channel's strand. Holding c until then keeps its address from
    // being reused, so the pointer comparison in onConnGone stays meaningful.
    asio::post(strand, [self = shared_from_this(), c, too_many_pings] { self->onConnGone(c.get(), too_many_pings); });
  }

  asio::awaitable<errors::Result<std::string>> unaryRaw(std::string method, std::string request, CallOptions opts);
  asio::awaitable<errors::Result<std::shared_ptr<ClientStream>>> streamRaw(std::string method, std::string request,
                                                                          CallOptions opts);
  errors::Result<std::string> prepare(const std::string& method, const std::string& request, const CallOptions& o,
                                      std::string& encoding);
};

// ---------------------------------------------------------------- connecting

void Channel::Impl::onConnGone(ClientConn* c, bool too_many_pings) {
  if (too_many_pings) {
    // The server polices our pings: ping half as often from now on.
    int64_t cur = keepalive_ms.load();
    // An interval of zero stays zero. Otherwise 30000 ms becomes 60000 ms, and the cap of 2^40 ms
    // keeps repeated doubling from overflowing.
    if (cur > 0) keepalive_ms.store(std::min<int64_t>(cur * 2, int64_t(1) << 40));
  }
  // A late report about a connection already replaced must not tear down its successor.
  if (conn.get() == c) {
    conn.reset();
    ready.store(nullptr);
    if (!closed) setState(ConnectivityState::Idle);
    // Reconnects at once only if calls are waiting; otherwise the channel stays Idle until the
    // next call needs it.
    if (!waiters.empty() && !closed) startConnect();
    notifyAll();
  }
}

void Channel::Impl::startConnect() {
  if (state == ConnectivityState::Connecting || closed) return;
  // Set before the task is spawned, so a second request arriving before it runs returns above
  // instead of dialling twice.
  setState(ConnectivityState::Connecting);
  asio::co_spawn(strand, [self = shared_from_this()] { return self->connectTask(); }, asio::detached);
}

asio::awaitable<errors::Result<std::unique_ptr<ByteStream>>> Channel::Impl::dial(Clock::time_point deadline) {
  // A custom dialer replaces everything below, including name resolution, socket options and TLS.
  if (opts.dialer) co_return co_await opts.dialer(target, deadline);
  auto ex = runtime::Executor();
  asio::ip::tcp::resolver resolver(ex);
  // One absolute timer covers resolving, connecting and the handshake together, so a slow lookup
  // leaves less time for the later steps.
  asio::steady_timer timer(ex, deadline);
  // The || operator finishes with whichever side completes first and cancels the other; index 1
  // means the timer won.
  auto rr = co_await (resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (rr.index() == 1) co_return errors::Error::New("dial " + target + ": timed out resolving");
  auto [rec, endpoints] = std::get<0>(rr);
  if (rec) co_return errors::Error::New("dial " + target + ": " + rec.message());
  asio::ip::tcp::socket sock(ex);
  auto cr = co_await (asio::async_connect(sock, endpoints, asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (cr.index() == 1) co_return errors::Error::New("dial " + target + ": connect timed out");
  auto [cec, ep] = std::get<0>(cr);
  if (cec) co_return errors::Error::New("dial " + target + ": " + cec.message());
  boost::system::error_code ig;
  sock.set_option(asio::ip::tcp::no_delay(true), ig);
  if (!tls) co_return WrapStream(std::move(sock));

  asio::ssl::stream<asio::ip::tcp::socket> ss(std::move(sock), *tls);
  std::string name = opts.server_name.empty() ? host : opts.server_name;
  boost::system::error_code addr_ec;
  asio::ip::make_address(name, addr_ec);
  // Server name indication carries host names, not address literals, so it is sent only when the
  // name does not parse as an IP address.
  if (addr_ec) SSL_set_tlsext_host_name(ss.native_handle(), name.c_str());
  ss.set_verify_mode(asio::ssl::verify_peer);
  // verify_peer checks the certificate chain, and this callback additionally requires the
  // certificate to match the name.
  ss.set_verify_callback(asio::ssl::host_name_verification(name));
  auto hr = co_await (ss.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (hr.index() == 1) co_return errors::Error::New("dial " + target + ": TLS handshake timed out");
  auto [hec] = std::get<0>(hr);
  if (hec) co_return errors::Error::New("dial " + target + ": TLS handshake: " + hec.message());
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ss.native_handle(), &alpn, &alpn_len);
  // A server that selects no protocol is accepted; only an explicit choice other than "h2" fails
  // the dial.
  if (alpn_len != 0 && std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) != "h2") {
    co_return errors::Error::New("dial " + target + ": server did not agree to HTTP/2");
  }
  co_return WrapStream(std::move(ss));
}

asio::awaitable<void> Channel::Impl::connectTask() {
  auto self = shared_from_this();
  auto start = Clock::now();
  if (backoff.count() == 0) backoff = opts.backoff.initial;
  // The attempt gets the larger of the two times: with a backoff of 1 s and a minimum of 20 s it
  // may run for 20 s.
  auto deadline = start + std::max<Clock::duration>(opts.backoff.min_connect_timeout, backoff);
  // Dialling runs on the runtime's executor, and this coroutine resumes on the strand afterwards.
  // Other strand work runs in between, so closed has to be read again.
  auto r = co_await asio::co_spawn(runtime::Executor(), dial(deadline), asio::use_awaitable);
  std::shared_ptr<ClientConn> c;
  errors::Error err;
  if (r) {
    if (closed) {
      (*r)->Close();
      co_return;
    }
    c = std::make_shared<ClientConn>(std::move(*r), asio::make_strand(runtime::Executor()), weak_from_this(),
                                     tls ? "https" : "http", target, opts);
    detail::SessionSettings st;
    st.stream_window = opts.stream_window;
    st.connection_window = opts.connection_window;
    st.max_header_list_size = opts.max_header_list_size;
    err = c->Start(st, "");
    if (!err) {
      // Keepalive belongs to the connection's strand, not to the channel's.
      asio::post(c->GetStrand(), [c] { c->StartKeepalive(); });
    }
  } else {
    err = r.error();
  }
  // Failed dials come through here as well: a closed channel must stay in Shutdown and not move to
  // TransientFailure.
  if (closed) {
    if (c) asio::post(c->GetStrand(), [c] { c->Close(errors::Error::New("channel closed")); });
    co_return;
  }
  if (!err) {
    // The connection is published before the waiters are woken, so that they find it when they
    // look again.
    conn = c;
    ready.store(c);
    // Drops entries of destroyed connections, or the list would grow with each reconnect.
    std::erase_if(all_conns, [](auto& w) { return w.expired(); });
    all_conns.push_back(c);
    backoff = std::chrono::milliseconds(0);
    setState(ConnectivityState::Ready);
    notifyAll();
    co_return;
  }
  last_error = err;
  setState(ConnectivityState::TransientFailure);
  // Wakes the waiters so that calls without wait_for_ready fail now instead of sitting through the
  // backoff.
  notifyAll();
  // gRPC connection backoff: the next attempt starts one (jittered) backoff
  // after this one started.
  double j = 1 + opts.backoff.jitter * (random() * 2 - 1);
  // With a jitter of 0.2 and a random value of 0.75, j is 1.1, and a backoff of 1000 ms becomes a
  // wait of 1100 ms.
  auto wait = std::chrono::duration_cast<Clock::duration>(backoff * j);
  // Grows from the value without jitter: 1000 ms with a multiplier of 1.6 gives 1600 ms, up to the
  // maximum.
  backoff = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(backoff * opts.backoff.multiplier),
                     opts.backoff.max);
  // Measured from the start of the attempt, so the timer expires at once if the attempt itself
  // took longer than the wait.
  asio::steady_timer t(strand, start + wait);
  // Lends the local timer to Reconnect, which cancels it to cut the wait short.
  backoff_wait = &t;
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  // Reconnect may have cleared the pointer, and a newer attempt may have stored its own timer,
  // which must be left in place.
  if (backoff_wait == &t) backoff_wait = nullptr;
  // After a Reconnect the state has moved on and a newer task does the connecting, so this one
  // ends.
  if (closed || state != ConnectivityState::TransientFailure) co_return;
  setState(ConnectivityState::Idle);
  if (!waiters.empty()) startConnect();
  notifyAll();
}

asio::awaitable<errors::Result<std::shared_ptr<ClientConn>>> Channel::Impl::getConn(
    bool wait_for_ready, std::optional<Clock::time_point> deadline, std::optional<CancelHandle> cancel) {
  // Without this, a cancelled coroutine would throw at its next co_await, skipping the cleanup
  // below and the CANCELLED status.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (closed) co_return StatusError(Code::Unavailable, "grpc: the client connection is closing");
    if (conn && !conn->draining) co_return conn;
    // Moves the state to Connecting before returning, so the checks below see an attempt under
    // way.
    if (state == ConnectivityState::Idle) startConnect();
    // Calls fail fast with the last connection error by default; with wait_for_ready they keep
    // waiting through backoff and further attempts.
    if (state == ConnectivityState::TransientFailure && !wait_for_ready) {
      co_return StatusError(Code::Unavailable, "connection error: " + last_error.Message());
    }
    if (cancel && cancel->Cancelled()) co_return StatusError(Code::Cancelled, "context canceled");
    if (deadline && Clock::now() >= *deadline) co_return StatusError(Code::DeadlineExceeded, "context deadline exceeded");
    // Without a deadline the timer never expires by itself and serves purely as something
    // notifyAll can cancel.
    asio::steady_timer t(strand, deadline.value_or(asio::steady_timer::time_point::max()));
    waiters.insert(&t);
    uint64_t cid = 0;
    if (cancel) {
      std::weak_ptr<Impl> w = weak_from_this();
      // The callback may run on another thread, or right here if the handle was cancelled
      // meanwhile. Posting to the strand defers the wake-up until this coroutine is suspended in
      // the wait, so it is not lost.
      cid = cancel->OnCancel([w] {
        if (auto s = w.lock()) asio::post(s->strand, [s] { s->notifyAll(); });
      });
    }
    // The result is ignored: expiry, a state change and a cancellation all lead back to the checks
    // at the top of the loop.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    waiters.erase(&t);
    if (cancel) cancel->Remove(cid);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return StatusError(Code::Cancelled, "context canceled");
  }
}

// ---------------------------------------------------------------- calls

errors::Result<std::string> Channel::Impl::prepare(const std::string&, const std::string& request, const CallOptions& o,
                                                   std::string& encoding) {
  // The limit applies to the message before compression.
  if (request.size() > opts.max_send_message_size) {
    return StatusError(Code::ResourceExhausted, "grpc: trying to send message larger than max (" +
                                                    std::to_string(request.size()) + " vs. " +
                                                    std::to_string(opts.max_send_message_size) + ")");
  }
  std::string name = o.compressor.empty() ? opts.default_compressor : o.compressor;
  std::string framed;
  // The call's own choice wins over the channel default, so "identity" turns a default compressor
  // off. encoding is left untouched in this case.
  if (name.empty() || name == "identity") {
    framed.reserve(request.size() + detail::kFrameHeader);
    detail::AppendFrame(framed, false, request);
    return framed;
  }
  auto c = GetCompressor(name);
  if (!c) return StatusError(Code::Internal, "grpc: Compressor is not installed for requested grpc-encoding \"" + name + "\"");
  std::string z;
  if (auto err = c->CompressMessage(request, z)) return StatusError(Code::Internal, "grpc: error while compressing: " + err.Message());
  encoding = name;
  framed.reserve(z.size() + detail::kFrameHeader);
  // The flag marks the payload as compressed, and encoding names the algorithm; the two have to
  // agree.
  detail::AppendFrame(framed, true, z);
  return framed;
}

asio::awaitable<errors::Result<std::shared_ptr<ClientConn>>> Channel::Impl::usableConn(const CallOptions& o) {
  // The common path: with a usable connection at hand, the call does not queue on the channel's
  // strand.
  auto conn = ready.load();
  if (conn && !conn->draining) co_return conn;
  co_return co_await asio::co_spawn(strand, getConn(o.wait_for_ready, o.deadline, o.cancel), asio::use_awaitable);
}

asio::awaitable<errors::Result<std::string>> Channel::Impl::unaryRaw(std::string method, std::string request,
                                                                     CallOptions o) {
  auto self = shared_from_this();
  std::string encoding;
  // Framed once, outside the loop, so that retries send the same bytes without compressing again.
  auto framed = prepare(method, request, o, encoding);
  if (!framed) co_return framed.error();
  size_t limit = o.max_receive_message_size ? o.max_receive_message_size : opts.max_receive_message_size;
  for (int attempt = 0;; ++attempt) {
    auto cr = co_await usableConn(o);
    if (!cr) co_return cr.error();
    auto conn = *cr;
    detail::CallResult res = co_await asio::co_spawn(conn->GetStrand(),
                                             detail::UnaryOnConn(conn, method, *framed, o, encoding, limit),
                                             asio::use_awaitable);
    // Only failures marked retryable are repeated, at most three times, for four attempts in
    // total. Each round asks for a connection again, under the same absolute deadline.
    if (!res.status.ok() && res.retryable && attempt < 3) continue;
    if (!res.status.ok()) co_return StatusError(std::move(res.status));
    co_return std::move(res.message);
  }
}

asio::awaitable<errors::Result<std::shared_ptr<ClientStream>>> Channel::Impl::streamRaw(std::string method,
                                                                                       std::string request,
                                                                                       CallOptions o) {
  // The interceptor chain holds only a raw pointer, so the running call keeps the state alive
  // itself.
  auto self = shared_from_this();
  std::string encoding;
  auto framed = prepare(method, request, o, encoding);
  if (!framed) co_return framed.error();
  size_t limit = o.max_receive_message_size ? o.max_receive_message_size : opts.max_receive_message_size;
  for (int attempt = 0;; ++attempt) {
    auto cr = co_await usableConn(o);
    if (!cr) co_return cr.error();
    auto conn = *cr;
    // A new call object for each attempt, so nothing from a failed start carries over.
    auto c = std::make_shared<CCall>(conn->GetStrand(), limit, o.deadline);
    errors::Error err = co_await asio::co_spawn(conn->GetStrand(), detail::StartOnConn(conn, c, method, *framed, o, encoding),
                                                asio::use_awaitable);
    if (err) {
      // Retries cover only the opening; once the stream is handed out, this loop is over.
      if (c->retryable && attempt < 3) continue;
      co_return err;
    }
    uint64_t cid = detail::WatchCancel(o.cancel, conn, c);
    co_return detail::NewClientStream(conn, c, o.cancel, cid);
  }
}

// ---------------------------------------------------------------- Channel

errors::Result<std::shared_ptr<Channel>> Channel::New(std::string target, ChannelOptions options) {
  auto hp = SplitTarget(target);
  // A target that is not host:port is acceptable when a custom dialer interprets it.
  if (!hp && !options.dialer) return hp.error();
  auto impl = std::make_shared<Impl>(asio::make_strand(runtime::Executor()));
  impl->target = target;
  if (hp) {
    impl->host = hp->first;
    impl->port = hp->second;
  }
  if (options.tls) {
    // dial returns the custom dialer's stream before it reaches the TLS step, so this combination
    // would run without encryption.
    if (options.dialer) return errors::Error::New("TLS needs the default TCP dialer");
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // Leaves TLS 1.2 and newer.
    ctx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    if (auto err = options.tls->ApplyTo(*ctx)) return errors::Error::Wrap(err, "tls roots");
    // The ALPN list format puts a length byte before each name; 2 is the length of "h2".
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof(kAlpn));
    impl->tls = std::move(ctx);
  }
  impl->keepalive_ms.store(options.keepalive.interval.count());
  // The options are moved only after their last use above; the code below reads them through impl.
  impl->opts = std::move(options);

  // The chains are stored inside Impl, so capturing a shared_ptr here would form a cycle and Impl
  // would never be freed.
  Impl* raw = impl.get();
  UnaryInvoker u = [raw](std::string m, std::string r, CallOptions o) { return raw->unaryRaw(std::move(m), std::move(r), std::move(o)); };
  // Wrapping from last to first makes the first interceptor the outermost: with A and B
  // registered, a call passes A, then B, then unaryRaw.
  for (auto it = raw->opts.unary_interceptors.rbegin(); it != raw->opts.unary_interceptors.rend(); ++it) {
    u = [ic = *it, next = std::move(u)](std::string m, std::string r, CallOptions o) {
      return ic(std::move(m), std::move(r), std::move(o), next);
    };
  }
  StreamOpener s = [raw](std::string m, std::string r, CallOptions o) { return raw->streamRaw(std::move(m), std::move(r), std::move(o)); };
  for (auto it = raw->opts.stream_interceptors.rbegin(); it != raw->opts.stream_interceptors.rend(); ++it) {
    s = [ic = *it, next = std::move(s)](std::string m, std::string r, CallOptions o) {
      return ic(std::move(m), std::move(r), std::move(o), next);
    };
  }
  impl->unary_chain = std::move(u);
  impl->stream_chain = std::move(s);
  return std::shared_ptr<Channel>(new Channel(std::move(impl)));
}

Channel::Channel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Channel::~Channel() { Close(); }

asio::awaitable<errors::Result<std::string>> Channel::Unary(std::string method, std::string request,
                                                            CallOptions options) {
  // This copy keeps the state alive if the Channel is destroyed while the call is suspended. The
  // coroutine starts when first awaited, so the Channel must still exist at that point.
  auto impl = impl_;
  co_return co_await impl->unary_chain(std::move(method), std::move(request), std::move(options));
}

asio::awaitable<errors::Result<std::shared_ptr<ClientStream>>> Channel::ServerStream(std::string method,
                                                                                    std::string request,
                                                                                    CallOptions options) {
  auto impl = impl_;
  co_return co_await impl->stream_chain(std::move(method), std::move(request), std::move(options));
}

void Channel::Close() {
  auto impl = impl_;
  // Close returns before this has run. The closed flag makes repeated calls harmless, including
  // the one from the destructor.
  asio::post(impl->strand, [impl] {
    if (impl->closed) return;
    impl->closed = true;
    impl->setState(ConnectivityState::Shutdown);
    impl->conn.reset();
    impl->ready.store(nullptr);
    impl->notifyAll();
    // Covers connections retired by Reconnect as well, not just the current one.
    for (auto& w : impl->all_conns) {
      if (auto c = w.lock()) {
        asio::post(c->GetStrand(), [c] {
          // Set on the connection's strand ahead of Close, so that it is already visible while the
          // connection shuts down.
          c->closed_by_channel = true;
          c->Close(errors::Error::New("channel closed"));
        });
      }
    }
  });
}

void Channel::Reconnect() {
  auto impl = impl_;
  // Calls made after this returns must not take the old connection, even
  // before the strand gets to the rest: a stream opened right after a
  // network change would otherwise ride a connection that may be dead. The
  // connection that is ready now is the one to leave; one that becomes
  // ready meanwhile stays.
  if (auto old = impl->ready.load()) impl->ready.compare_exchange_strong(old, nullptr);
  asio::post(impl->strand, [impl] {
    if (impl->closed) return;
    // The next failure starts again from the initial backoff rather than the grown one.
    impl->backoff = std::chrono::milliseconds(0);
    if (auto old = impl->conn) {
      impl->conn.reset();
      impl->ready.store(nullptr);
      // The old connection is retired on its own strand instead of being closed as Channel::Close
      // does.
      asio::post(old->GetStrand(), [old] { old->Retire(); });
    }
    if (impl->backoff_wait) {
      // Wakes the old connectTask, which finds the state changed and ends without starting an
      // attempt.
      impl->backoff_wait->cancel();
      impl->backoff_wait = nullptr;
    }
    // A connection attempt under way may be on the old path too; its
    // result still counts (a dead path fails it by its deadline).
    if (impl->state != ConnectivityState::Connecting) {
      impl->setState(ConnectivityState::Idle);
      impl->startConnect();
    }
    // Waiting calls look at the new state and go on waiting for the attempt under way.
    impl->notifyAll();
  });
}

ConnectivityState Channel::State() const { return static_cast<ConnectivityState>(impl_->public_state.load()); }
std::chrono::milliseconds Channel::KeepaliveInterval() const {
  return std::chrono::milliseconds(impl_->keepalive_ms.load());
}
// The reference points into the shared state, so it must not be used after the Channel is gone.
const std::string& Channel::Target() const { return impl_->target; }

}  // namespace rpc
