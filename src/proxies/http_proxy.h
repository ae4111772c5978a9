// The HTTP proxy on the shared port: CONNECT tunnels and absolute-URL
// requests, both carried through the client's own SOCKS5 server so that the
// same routing, gateways and ticket apply as for SOCKS5 traffic.
#pragma once

#include <string>

#include "httpservers/server.h"
#include "utils/certpool/cert_pool.h"

namespace proxies {

// The proxy handler for the service core's dispatch; `address` is the SOCKS5
// entry, "127.0.0.1:<port>".
//
// CONNECT host:port: dial through SOCKS5; 503 with the error text on failure;
// otherwise 200, and the raw connection is joined to the tunnel.
// Absolute URL (http, https): the request goes upstream once, as received
// (origin-form target, Host from the URL, hop-by-hop fields dropped, body
// streamed); the answer comes back with its status, every header value under
// its canonical name and the body streamed unchanged (redirects are not
// followed, no cookies are kept). 503 with the error text when the dial or
// the exchange fails before an answer. A target that does not parse gets 400.
// Requests of any other kind are left unanswered.
httpservers::Handler NewHttpProxyHandler(std::string address);

// The same with the roots that verify https origins (the system's by default).
httpservers::Handler NewHttpProxyHandlerWithRoots(std::string address, certpool::CertPool roots);

// "content-type" -> "Content-Type"; names with bytes outside an HTTP token are
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace proxies
