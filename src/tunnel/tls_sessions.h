// TlsSessions: TLS sessions that gateways handed out (TLS 1.3 tickets, or
// TLS 1.2 sessions), kept in memory so that the next connection to the same
// gateway under the same name resumes instead of running a full handshake:
// no certificate signature on the gateway, no chain to verify here.
//
// Each session is offered once (a TLS 1.3 ticket must not be used twice;
// the gateway hands out a fresh one on every connection) and the newest are
// offered first. A failed handshake drops every session of its gateway.
// Both the sessions per gateway and the gateways are bounded. Sessions live
// only here: never on disk, never in a log.
//
// Safe for use from any thread.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tunnel {

class TlsSessions : public std::enable_shared_from_this<TlsSessions> {
 public:
  static constexpr size_t kPerGateway = 16;
  static constexpr size_t kGateways = 256;

  static std::shared_ptr<TlsSessions> New(size_t per_gateway = kPerGateway, size_t gateways = kGateways);
  ~TlsSessions();
  TlsSessions(const TlsSessions&) = delete;
  TlsSessions& operator=(const TlsSessions&) = delete;

  // Makes the client context hand every new session to the TlsSessions that
  // Offer attached to its connection. Once per context.
  static void Attach(SSL_CTX* ctx);

  // Ties `ssl` (not yet connected) to `key` (the gateway and the name sent
  // and verified) and sets the newest session kept for it, if any. Returns
  // whether one was set.
  bool Offer(SSL* ssl, const std::string& key);
  // Forgets every session of `key`.
  void Drop(const std::string& key);

  size_t Size(const std::string& key) const;

 private:
  TlsSessions(size_t per_gateway, size_t gateways) : per_gateway_(per_gateway), gateways_(gateways) {}
  static int onNewSession(SSL* ssl, SSL_SESSION* session);
  // Takes ownership of `session`.
  void put(const std::string& key, SSL_SESSION* session);

  const size_t per_gateway_;
  const size_t gateways_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<SSL_SESSION*>> sessions_;  // newest at the back
};

}  // namespace tunnel
