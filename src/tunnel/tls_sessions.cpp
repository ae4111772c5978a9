#include "tunnel/tls_sessions.h"

#include <cstdint>
#include <ctime>

namespace tunnel {

namespace {

// What a connection remembers for the new-session callback: where its
// sessions go. Freed with the SSL object.
struct Origin {
  std::weak_ptr<TlsSessions> sessions;
  std::string key;
};

void freeOrigin(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Origin*>(ptr); }

int originIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeOrigin);
  return index;
}

bool expired(const SSL_SESSION* s) {
  return static_cast<int64_t>(SSL_SESSION_get_time(s)) + static_cast<int64_t>(SSL_SESSION_get_timeout(s)) <=
         static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

std::shared_ptr<TlsSessions> TlsSessions::New(size_t per_gateway, size_t gateways) {
  return std::shared_ptr<TlsSessions>(new TlsSessions(per_gateway, gateways));
}

TlsSessions::~TlsSessions() {
  for (auto& [key, list] : sessions_) {
    for (SSL_SESSION* s : list) SSL_SESSION_free(s);
  }
}

void TlsSessions::Attach(SSL_CTX* ctx) {
  // The client side calls the callback only with the cache on; OpenSSL's
  // own store would keep sessions by session id, which a client never looks
  // up.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TlsSessions::onNewSession);
}

int TlsSessions::onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* origin = static_cast<Origin*>(SSL_get_ex_data(ssl, originIndex()));
  if (!origin || !SSL_SESSION_is_resumable(session)) return 0;
  auto self = origin->sessions.lock();
  if (!self) return 0;
  // A copy: `session` stays the connection's own, and OpenSSL marks a
  // connection's session as not resumable when it ends without a
  // close_notify, as relayed connections often do.
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) self->put(origin->key, copy);
  return 0;  // the connection keeps its reference
}

bool TlsSessions::Offer(SSL* ssl, const std::string& key) {
  auto* origin = new Origin{weak_from_this(), key};
  if (!SSL_set_ex_data(ssl, originIndex(), origin)) {
    delete origin;
    return false;
  }
  SSL_SESSION* s = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return false;
    auto& list = it->second;
    while (!list.empty() && !s) {
      s = list.back();
      list.pop_back();
      if (expired(s) || !SSL_SESSION_is_resumable(s)) {
        SSL_SESSION_free(s);
        s = nullptr;
      }
    }
    if (list.empty()) sessions_.erase(it);
  }
  if (!s) return false;
  const bool set = SSL_set_session(ssl, s) == 1;
  SSL_SESSION_free(s);  // the connection holds its own reference
  return set;
}

void TlsSessions::put(const std::string& key, SSL_SESSION* session) {
  std::deque<SSL_SESSION*> evicted;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) {
      if (sessions_.size() >= gateways_) {
        // Gateways come from the routing table; past the bound one that is
        // not this one gives up its sessions.
        evicted = std::move(sessions_.begin()->second);
        sessions_.erase(sessions_.begin());
      }
      it = sessions_.emplace(key, std::deque<SSL_SESSION*>{}).first;
    }
    it->second.push_back(session);
    while (it->second.size() > per_gateway_) {
      evicted.push_back(it->second.front());
      it->second.pop_front();
    }
  }
  for (SSL_SESSION* s : evicted) SSL_SESSION_free(s);
}

void TlsSessions::Drop(const std::string& key) {
  std::deque<SSL_SESSION*> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    dropped = std::move(it->second);
    sessions_.erase(it);
  }
  for (SSL_SESSION* s : dropped) SSL_SESSION_free(s);
}

size_t TlsSessions::Size(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? 0 : it->second.size();
}

}  // namespace tunnel
