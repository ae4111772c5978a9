// Trace: the timings of one network dial in three phases (name lookup, TCP
// connect, TLS handshake). Dial fills the first two as it goes; the caller
// that runs the TLS handshake records its end with TlsDone. A trace is filled
// by the task that dials and handed on only after the dial has ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "utils/errors/errors.h"

namespace nettrace {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

struct TraceSection {
  TimePoint Start{};  // zero when the phase never began
  TimePoint Done{};   // zero when it never ended
  std::chrono::nanoseconds Duration{0};
  errors::Error Err;

  void begin(TimePoint now) { Start = now; }
  void end(TimePoint now, errors::Error err) {
    Done = now;
    Duration = Done - Start;
    Err = std::move(err);
  }
  bool endedOk() const { return Done != TimePoint{} && !Err; }
};

struct Trace {
  TraceSection Dns;
  TraceSection Connect;
  TraceSection Tls;
  std::string Network;  // of the last connect attempt, such as "tcp"
  std::string Host;     // the name that was looked up
  std::string Addr;     // the last connect attempt's address, host:port

  // The clock every phase reads; tests replace it.
  std::function<TimePoint()> Now = [] { return std::chrono::system_clock::now(); };

  // Records the end of the TLS handshake, taken to start when the connect
  // ended. Only a dial whose name lookup and connect both ended without error
  // gets a TLS section, so a dial to an address literal never gets one.
  void TlsDone(errors::Error err);
  Duration TotalDuration() const { return Dns.Duration + Connect.Duration + Tls.Duration; }

  // The dial hooks.
  void DnsStart(std::string host);
  void DnsDone(errors::Error err);
  void ConnectStart(std::string network, std::string addr);
  void ConnectDone(errors::Error err);
};

// Connects over TCP to "host:port", trying each looked-up address in turn,
// and records the phases on `trace` when one is given. An address literal
// runs no name lookup. The socket gets TCP_NODELAY: the tunnel's writes are
// whole messages or relay chunks that should leave at once. `connected`,
// when given, receives the address the socket connected to (asking the
// socket afterwards would cost a call).
boost::asio::awaitable<errors::Result<boost::asio::ip::tcp::socket>> Dial(
    std::string address, std::shared_ptr<Trace> trace, boost::asio::ip::tcp::endpoint* connected = nullptr);

}  // namespace nettrace
