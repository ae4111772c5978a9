/*
 * Opens a TCP connection to host:port and stamps the time of each phase on an optional Trace. Dial
 * calls DnsStart and DnsDone around a lookup, then ConnectStart and ConnectDone around each
 * connect attempt, until one succeeds or the addresses run out. TlsDone is left to the caller and
 * builds on the sections Dial has filled.
 */
#include "utils/nettrace/nettrace.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <tuple>

#include "utils/nets/nets.h"

namespace nettrace {

namespace asio = boost::asio;
using asio::ip::tcp;
using errors::Error;

void Trace::TlsDone(Error err) {
  // A literal address leaves Dns without an end, which rules out a TLS
  // section as well: the section is only meaningful after a named dial.
  if (!Dns.endedOk() || !Connect.endedOk()) return;
  // Start must be set before end, which computes the duration from it.
  Tls.Start = Connect.Done;
  Tls.end(Now(), std::move(err));
}

void Trace::DnsStart(std::string host) {
  Host = std::move(host);
  Dns.begin(Now());
}

void Trace::DnsDone(Error err) { Dns.end(Now(), std::move(err)); }

void Trace::ConnectStart(std::string network, std::string addr) {
  Network = std::move(network);
  Addr = std::move(addr);
  // Clears the previous attempt's end time and error, so the section describes the latest attempt
  // only.
  Connect = TraceSection{};
  Connect.begin(Now());
}

void Trace::ConnectDone(Error err) { Connect.end(Now(), std::move(err)); }

// address and trace are held by value for the life of the coroutine, but connected is a plain
// pointer: it must stay valid until the dial ends, and is written only on success.
asio::awaitable<errors::Result<tcp::socket>> Dial(std::string address, std::shared_ptr<Trace> trace,
                                                  tcp::endpoint* connected) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  auto hp = nets::SplitHostPort(address);
  if (!hp) co_return Error::New("invalid address " + address);
  auto& [host, port] = *hp;

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    unsigned p = 0;
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
    // Comparing end with the end of the text rejects "80x"; an empty port already fails in
    // from_chars.
    if (perr != std::errc() || end != port.data() + port.size() || p > 65535) {
      co_return Error::New("invalid port " + port);
    }
    endpoints.emplace_back(literal, static_cast<unsigned short>(p));
  } else {
    if (trace) trace->DnsStart(host);
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
    Error rerr = rec ? Error::New(rec.message()) : Error();
    // An empty answer becomes an error, so the loop below has at least one endpoint and last is
    // set if all fail.
    if (!rec && results.empty()) rerr = Error::New("no address for " + host);
    if (trace) trace->DnsDone(rerr);
    if (rerr) co_return Error::Wrap(rerr, "lookup " + host);
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  Error last;
  for (const auto& ep : endpoints) {
    std::string addr = nets::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
    if (trace) trace->ConnectStart("tcp", addr);
    // Each attempt gets a new socket, since the next address may be of another family.
    tcp::socket sock(ex);
    boost::system::error_code oec;
    // Opened non-blocking by us rather than by asio's connect, so that a
    // stream that later reads without waiting needs no second switch.
    sock.open(ep.protocol(), oec);
    if (!oec) sock.non_blocking(true, oec);
    // A failed open is carried into cec, so it is traced and reported like a failed connect.
    boost::system::error_code cec = oec;
    if (!oec) std::tie(cec) = co_await sock.async_connect(ep, kTuple);
    Error cerr = cec ? Error::New(cec.message()) : Error();
    if (trace) trace->ConnectDone(cerr);
    if (!cerr) {
      boost::system::error_code ignored;
      // A failure here is ignored, as the connection works without the option.
      sock.set_option(tcp::no_delay(true), ignored);
      if (connected) *connected = ep;
      co_return std::move(sock);
    }
    // Overwritten by each failure, so the caller sees the error of the last address tried.
    last = Error::Wrap(cerr, "dial tcp " + addr);
  }
  co_return last;
}

}  // namespace nettrace
