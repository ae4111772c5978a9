/*
 * Drives the HTTP proxy handler end to end with real programs on loopback. A request goes from
 * curl or a bare socket into a ProxyPort, through the handler under test and a microsocks process,
 * and ends at a Python origin or an `openssl s_server`. Those three peers and the scratch
 * directory are static and shared by the suite, while the proxy is built anew for each test. The
 * peers must be listening before a test body runs, which SetUp waits for. Assertions look at the
 * bytes the client got back, or at the request as the origin echoed it.
 */
#include "proxies/http_proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/write.hpp>
#include <fstream>
#include <sstream>

#include "muxes/mux.h"
#include "proxies/test_helpers.h"
#include "utils/runtime/runtime.h"

namespace proxies {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using proxies::testutil::FreePort;
using proxies::testutil::Peer;
using proxies::testutil::RunProgram;
using proxies::testutil::WaitListening;

// The origin the proxied requests reach: echoes requests, redirects, and
// answers chunked and close-delimited.
constexpr const char* kOrigin = R"PY(
import sys, http.server
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self): self.route()
    def do_POST(self): self.route()
    def do_HEAD(self):
        self.send_response(200); self.send_header("Content-Length", "42"); self.end_headers()
    def body(self):
        if self.headers.get("Transfer-Encoding") == "chunked":
            out = b""
            while True:
                n = int(self.rfile.readline().strip(), 16)
                data = self.rfile.read(n + 2)[:n]
                if n == 0: return out
                out += data
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""
    def route(self):
        if self.path == "/redirect":
            b = b"moved"
            self.send_response(302)
            self.send_header("Location", "/target")
            self.send_header("set-cookie", "a=1")
            self.send_header("set-cookie", "b=2")
            self.send_header("Content-Length", str(len(b)))
            self.end_headers(); self.wfile.write(b)
        elif self.path == "/chunked":
            self.send_response(200); self.send_header("Transfer-Encoding", "chunked"); self.end_headers()
            for part in [b"ab", b"cde"]:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        elif self.path == "/close":
            self.send_response(200); self.send_header("Connection", "close"); self.end_headers()
            self.wfile.write(b"until close"); self.close_connection = True
        else:
            body = self.body()
            text = "%s %s\n" % (self.command, self.path)
            text += "".join("%s: %s\n" % (k.lower(), v) for k, v in self.headers.items())
            b = (text + "\n").encode() + body
            self.send_response(200); self.send_header("Content-Length", str(len(b))); self.end_headers()
            self.wfile.write(b)
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)PY";

// One proxy on a mux, as the service core wires it.
struct ProxyPort {
  explicit ProxyPort(httpservers::Handler proxy) {
    // Port 0 lets the kernel choose a free port. This constructor also binds and listens, so the
    // port can be read right after it, and a client that connects before Serve runs waits in the
    // backlog.
    acceptor = std::make_shared<tcp::acceptor>(runtime::Executor(),
                                               tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor->local_endpoint().port();
    mux = muxes::Mux::New(acceptor);
    auto server = httpservers::Server::New(
        httpservers::NewDispatchHandler(std::move(proxy), httpservers::NotFoundHandler()));
    // Registered before Serve is spawned, so no connection is accepted without a handler in place.
    // The lambda holds its own copy of `server`, which is otherwise local to this constructor.
    mux->Handle(muxes::Http1Fast(), [server](muxes::Conn c) { server->ServeConn(std::move(c)); });
    runtime::Spawn(mux->Serve());
  }
  // Serve was spawned on the shared runtime and does not end with this object by itself, so the
  // mux is closed explicitly.
  ~ProxyPort() { mux->Close(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::shared_ptr<tcp::acceptor> acceptor;
  unsigned short port = 0;
  std::shared_ptr<muxes::Mux> mux;
};

// The static members carry what is slow to set up, child processes and an RSA key, across the
// tests. Tests must therefore leave the peers as they found them.
class HttpProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs going on at the same time out of each other's directory.
    dir_ = new std::string(::testing::TempDir() + "/proxies_http_" + std::to_string(::getpid()));
    RunProgram({"mkdir", "-p", *dir_});
    std::ofstream(*dir_ + "/origin.py") << kOrigin;
    RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", *dir_ + "/key.pem",
                "-out", *dir_ + "/cert.pem", "-days", "1", "-subj", "/CN=localhost", "-addext",
                "subjectAltName=DNS:localhost,IP:127.0.0.1"});

    // Each port is picked here and handed to the child as an argument, so the tests know where to
    // reach it.
    socks_port_ = FreePort();
    socks_ = new Peer({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port_)});
    origin_port_ = FreePort();
    origin_ = new Peer({"python3", *dir_ + "/origin.py", std::to_string(origin_port_)});
    tls_port_ = FreePort();
    // With -www the server answers a request with an HTML status page; the `<pre>` in that page is
    // what the tests search for.
    tls_ = new Peer({"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(tls_port_), "-cert",
                     *dir_ + "/cert.pem", "-key", *dir_ + "/key.pem"});
  }
  // The peers go before the directory holding their script and key files, and the string `dir_` is
  // freed last because the rm command still needs it.
  static void TearDownTestSuite() {
    delete socks_;
    delete origin_;
    delete tls_;
    RunProgram({"rm", "-rf", *dir_});
    delete dir_;
  }
  // A fatal failure here makes gtest skip the test body, so `proxy_` is not dereferenced while
  // null when a peer is missing.
  void SetUp() override {
    ASSERT_TRUE(WaitListening(socks_port_)) << "microsocks did not start";
    ASSERT_TRUE(WaitListening(origin_port_)) << "origin did not start";
    ASSERT_TRUE(WaitListening(tls_port_)) << "openssl s_server did not start";
    proxy_ = std::make_unique<ProxyPort>(NewHttpProxyHandler(socksAddr()));
  }

  static std::string socksAddr() { return "127.0.0.1:" + std::to_string(socks_port_); }
  static std::string origin(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(origin_port_) + path;
  }

  // One raw exchange with the proxy: everything until it closes.
  std::string raw(unsigned short port, const std::string& request) {
    // The context is never run: connect and write are synchronous, and reading goes straight to
    // the descriptor.
    asio::io_context ctx;
    tcp::socket s(ctx);
    s.connect({asio::ip::address_v4::loopback(), port});
    timeval tv{10, 0};
    // After 10 seconds without data recv returns -1, which ends the loop below just as a close
    // does. A proxy that keeps the connection open therefore costs a delay, not a hang, and this
    // is why the requests ask for `Connection: close`.
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::write(s, asio::buffer(request));
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(s.native_handle(), buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // The URL scheme selects the proxy path: curl opens a CONNECT tunnel for https and sends an
  // absolute-URL request for http. -S keeps error messages despite -s, and --max-time bounds a
  // stalled exchange.
  std::string curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "10", "-x", proxy_->url()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }

  static std::string* dir_;
  static unsigned short socks_port_, origin_port_, tls_port_;
  static Peer *socks_, *origin_, *tls_;
  std::unique_ptr<ProxyPort> proxy_;
};

std::string* HttpProxyTest::dir_;
unsigned short HttpProxyTest::socks_port_, HttpProxyTest::origin_port_, HttpProxyTest::tls_port_;
Peer *HttpProxyTest::socks_, *HttpProxyTest::origin_, *HttpProxyTest::tls_;

TEST_F(HttpProxyTest, ConnectTunnelsTlsThroughSocks5) {
  // curl checks the certificate itself, so a page arriving means the TLS session ran between curl
  // and the server, with the proxy just carrying bytes.
  std::string out =
      curl({"--cacert", *dir_ + "/cert.pem", "https://localhost:" + std::to_string(tls_port_) + "/"});
  EXPECT_NE(out.find("<pre>"), std::string::npos) << out;
  // Twice more on fresh tunnels: nothing is left half-open in between.
  for (int i = 0; i < 2; ++i) {
    // This address matches the certificate's IP entry, where the first request matched the DNS
    // entry. Each curl is a new process, hence a new tunnel.
    out = curl({"--cacert", *dir_ + "/cert.pem", "https://127.0.0.1:" + std::to_string(tls_port_) + "/"});
    EXPECT_NE(out.find("<pre>"), std::string::npos) << out;
  }
}

TEST_F(HttpProxyTest, AbsoluteUrlsAreForwardedAndAnswersPassedOnUnchanged) {
  // A redirect comes back as it is: no following, every cookie value kept.
  std::string out = curl({"-i", origin("/redirect")});
  // The first 13 characters are the 8 of "HTTP/1.1", a space, the three status digits and a space.
  EXPECT_EQ(out.substr(0, 13), "HTTP/1.1 302 ") << out;
  EXPECT_NE(out.find("Location: /target\r\n"), std::string::npos) << out;
  // The origin writes this field as `set-cookie`, so the match also covers the canonical spelling.
  // The two values must stay on separate lines, since cookies cannot be joined with commas.
  EXPECT_NE(out.find("Set-Cookie: a=1\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Set-Cookie: b=2\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nmoved"), std::string::npos) << out;

  // The origin sees an origin-form target, its own Host, no proxy fields,
  // nothing the Connection field named, and the body.
  out = curl({"-H", "Proxy-Authorization: Basic dXNlcjpwYXNz", "-H", "Connection: X-Secret", "-H",
              "X-Secret: 1", "-H", "X-Custom: kept", "--data-binary", "payload", origin("/echo?x=1")});
  // Without -i the output is just the echoed text, whose first line is the method and target the
  // origin received. --data-binary makes it a POST.
  EXPECT_EQ(out.substr(0, out.find('\n')), "POST /echo?x=1") << out;
  EXPECT_NE(out.find("host: 127.0.0.1:" + std::to_string(origin_port_) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x-custom: kept\n"), std::string::npos) << out;
  // Covers Proxy-Authorization from above and also the Proxy-Connection field that curl adds on
  // its own. The origin lowercases names, so one spelling is enough.
  EXPECT_EQ(out.find("proxy-"), std::string::npos) << out;
  EXPECT_EQ(out.find("x-secret"), std::string::npos) << out;
  // Nine characters: the newline ending the last header line, the blank line's newline and the 7
  // bytes of "payload".
  EXPECT_EQ(out.substr(out.size() - 9), "\n\npayload") << out;

  // A chunked upload arrives whole.
  out = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "streamed", origin("/echo")});
  EXPECT_EQ(out.substr(out.size() - 10), "\n\nstreamed") << out;

  // Chunked and close-delimited answers, and HEAD without a body.
  EXPECT_EQ(curl({origin("/chunked")}), "abcde");
  EXPECT_EQ(curl({origin("/close")}), "until close");
  out = curl({"-I", origin("/head")});
  // The origin announces 42 bytes but sends none, as HEAD allows; a proxy waiting for them would
  // run into curl's 10-second limit.
  EXPECT_NE(out.find("Content-Length: 42"), std::string::npos) << out;
}

TEST_F(HttpProxyTest, FailuresAnswer503WithTheErrorAndBadTargets400) {
  // Nothing is started on this port, so the connection attempt behind the SOCKS5 server fails.
  unsigned short closed = FreePort();
  std::string out = curl({"-i", "http://127.0.0.1:" + std::to_string(closed) + "/"});
  EXPECT_EQ(out.substr(0, 13), "HTTP/1.1 503 ") << out;
  EXPECT_NE(out.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << out;
  // Which target, and the innermost cause without our own layers' chain.
  auto target = "127.0.0.1:" + std::to_string(closed);
  // The cause after the colon is left out of the comparison; the text is pinned up to that point.
  EXPECT_NE(out.find("\r\n\r\n无法连接 " + target + "\ncannot reach " + target + ": "), std::string::npos) << out;
  // This is the prefix Socks5Dialer::Dial puts on its errors, so finding it would mean the wrapped
  // message leaked to the user.
  EXPECT_EQ(out.find("socks connect"), std::string::npos) << out;

  // Sent by hand because curl treats a refused CONNECT as its own failure and does not print the
  // answer's body.
  out = raw(proxy_->port, "CONNECT 127.0.0.1:" + std::to_string(closed) +
                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.substr(0, 13), "HTTP/1.1 503 ") << out;
  EXPECT_NE(out.find("\r\n\r\n无法连接 " + target + "\n"), std::string::npos) << out;

  struct Case {
    std::string request, status, text;
  };
  // The first three targets do not parse: no port, an empty host, and 70000, which is above 65535.
  // The ftp URL does parse, so it gets past the 400 check and fails with 503 for its scheme.
  for (const auto& c : std::vector<Case>{
           {"CONNECT nohost HTTP/1.1\r\nHost: x\r\n\r\n", "400",
            "malformed CONNECT target: missing port in address"},
           {"GET http:///nohost HTTP/1.1\r\nHost: x\r\n\r\n", "400", "malformed request URL: missing host"},
           {"GET http://h:70000/ HTTP/1.1\r\nHost: x\r\n\r\n", "400", "malformed request URL: invalid port"},
           {"GET ftp://h/f HTTP/1.1\r\nHost: x\r\n\r\n", "503", "unsupported protocol scheme \"ftp\""},
       }) {
    // Cutting the last two characters removes the blank line, so the new field joins the header
    // block: "Host: x\r\n\r\n" becomes "Host: x\r\nConnection: close\r\n\r\n".
    out = raw(proxy_->port, c.request.substr(0, c.request.size() - 2) + "Connection: close\r\n\r\n");
    EXPECT_EQ(out.substr(0, 13), "HTTP/1.1 " + c.status + " ") << c.request << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }

  // The proxy went on serving.
  EXPECT_EQ(curl({origin("/chunked")}), "abcde");
}

TEST_F(HttpProxyTest, AbsoluteHttpsUrlsAreVerified) {
  // Written by hand because curl would use CONNECT for an https URL. In this form the proxy is the
  // TLS client and must verify the origin itself.
  std::string request = "GET https://localhost:" + std::to_string(tls_port_) +
                        "/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // The test certificate is nobody's root: refused.
  std::string out = raw(proxy_->port, request);
  EXPECT_EQ(out.substr(0, 13), "HTTP/1.1 503 ") << out;
  EXPECT_NE(out.find("tls: "), std::string::npos) << out;

  // Trusted: the origin's answer (close-delimited HTTP/1.0) comes back.
  std::ifstream f(*dir_ + "/cert.pem");
  std::stringstream pem;
  pem << f.rdbuf();
  // A second proxy on its own port, differing from `proxy_` just in its roots: the server's
  // self-signed certificate is now the one root.
  ProxyPort trusting(NewHttpProxyHandlerWithRoots(socksAddr(), certpool::CertPool::FromPems({pem.str()})));
  out = raw(trusting.port, request);
  // The origin answers as HTTP/1.0, yet the client sees HTTP/1.1: the status line is the proxy's
  // own, with the origin's status in it.
  EXPECT_EQ(out.substr(0, 13), "HTTP/1.1 200 ") << out;
  EXPECT_NE(out.find("<pre>"), std::string::npos) << out;
}

}  // namespace
}  // namespace proxies
