/*
 * Exercises the HTTP server end to end over loopback TCP. The fixture binds a mux to a port picked
 * by the system and passes its HTTP/1 connections to a Server, while the test thread acts as the
 * client through blocking sockets or the curl command. One coroutine handler serves most tests and
 * chooses its behaviour from the target or method, so the strings expected in the tests must match
 * what it writes. Start has to come before a test builds a URL or dials, because the port is known
 * only after binding.
 */
#include "httpservers/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "utils/runtime/runtime.h"

namespace httpservers {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs a fixed command line and returns its standard output.
std::string run(const std::string& cmd) {
  std::string out;
  // popen runs the line through a shell, which is why header arguments in the callers are quoted.
  // A failed start yields an empty string, which the callers' comparisons then report.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // The exit status is dropped, so tests judge a command by its output alone.
  pclose(p);
  return out;
}

// A test handler: echoes what it was asked, streams, uploads and hijacks.
asio::awaitable<void> testHandler(ResponseWriter w, Request r) {
  // A copy in the coroutine frame, so the text does not depend on how long the storage behind
  // Target()'s view lasts.
  std::string target(r.Target());
  if (target == "/echo-body") {
    // The limit is 1048576 bytes, well above the 300000-byte upload used below.
    auto body = co_await r.ReadAll(1 << 20);
    if (!body.ok()) {
      co_await Error(w, 413, body.error().Message());
      co_return;
    }
    // The size in front tells a truncated body from a corrupted one: "hello" comes back as "got
    // 5:hello".
    co_await Reply(w, 200, "application/octet-stream", "got " + std::to_string(body->size()) + ":" + *body);
  } else if (target == "/stream") {
    w.Header().set("X-Test", "stream");
    co_await w.WriteHeader(201);
    // No Content-Length was set, so the server has to frame these three writes itself.
    for (const char* part : {"one,", "two,", "three"}) co_await w.Write(part);
  } else if (target == "/nothing") {
    // the server completes an empty 200
  } else if (target == "/head") {
    // Answers GET and HEAD alike; leaving the body out for HEAD is up to the server.
    co_await Reply(w, 200, "text/plain", "0123456789");
  } else if (r.Method() == http::verb::connect) {
    // The status has to go out before Hijack, since afterwards the server sends nothing more on
    // this connection.
    co_await w.WriteHeader(200);
    auto h = w.Hijack();
    if (!h.ok()) co_return;
    // Echo upper-cased, starting with what the client sent along with CONNECT.
    std::string pending = h->buffered;
    std::array<char, 1024> buf;
    // Each round writes what is pending, then reads more. With nothing buffered the first round
    // skips the write and goes straight to reading.
    for (;;) {
      // toupper is undefined for negative values other than EOF, hence the step through unsigned
      // char for bytes above 127.
      for (char& ch : pending) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (!pending.empty()) {
        auto [ec, n] =
            co_await asio::async_write(h->socket, asio::buffer(pending), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
      auto [ec, n] =
          co_await h->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // End of stream is reported as an error too, so this is also the normal way out. Returning
      // destroys h and with it the socket, which closes the connection.
      if (ec) co_return;
      pending.assign(buf.data(), n);
    }
  } else {
    co_await Reply(w, 200, "text/plain", std::string(r.MethodString()) + " " + target);
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void start(Handler h, Options o = {}) {
    // Port 0 asks the system for a free port, read back below. The constructor already binds and
    // listens, so a client that dials before Serve has run waits in the backlog.
    acceptor_ = std::make_shared<tcp::acceptor>(runtime::Executor(),
                                                tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor_->local_endpoint().port();
    mux_ = muxes::Mux::New(acceptor_);
    auto server = Server::New(std::move(h), o);
    // The lambda's shared pointer keeps the server alive for as long as the mux holds this
    // handler.
    mux_->Handle(muxes::Http1Fast(), [server](muxes::Conn c) { server->ServeConn(std::move(c)); });
    runtime::Spawn(mux_->Serve());
  }
  void TearDown() override {
    if (mux_) mux_->Close();
  }

  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  tcp::socket dial() {
    tcp::socket s(ctx_);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    // Five seconds without data end a recv, so a silent server fails the test instead of hanging
    // it. The read helpers call ::recv directly, where this socket option takes effect.
    timeval tv{5, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }

  static std::string readToEnd(tcp::socket& s) {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      // Zero means the peer closed. A timeout is marked in the text, so a connection left open by
      // mistake shows up in the failure output.
      if (n <= 0) return n < 0 && errno == EAGAIN ? out + "<timeout>" : out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // The result may run past the marker, by whatever came in the same recv. On close or timeout it
  // lacks the marker, so callers have to check the content.
  static std::string readUntil(tcp::socket& s, const std::string& marker) {
    std::string out;
    char buf[4096];
    // Searches all the text so far, since a marker can be split across two reads.
    while (out.find(marker) == std::string::npos) {
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Only supplies the client sockets with an executor; it is never run, as their calls are
  // synchronous.
  asio::io_context ctx_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
  std::shared_ptr<muxes::Mux> mux_;
};

TEST_F(ServerTest, PipelinedRequestsOnOneConnectionAnswerInOrder) {
  start(testHandler);
  auto s = dial();
  // Two requests in one write; the second is split so the mux sniffs only part.
  asio::write(
      s, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Waiting for both answers first means the next write reaches a connection that was kept alive.
  std::string got = readUntil(s, "GET /b");
  asio::write(s,
              asio::buffer(std::string("POST /echo-body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                                       "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  // Returns promptly only because the last request asks for close; otherwise it would sit out the
  // receive timeout.
  got += readToEnd(s);
  auto a = got.find("GET /a"), b = got.find("GET /b"), e = got.find("got 5:hello"), c = got.find("GET /c");
  // The order checks need these first: npos is the largest size_t, so a missing last answer would
  // still compare as later.
  ASSERT_NE(a, std::string::npos) << got;
  ASSERT_NE(b, std::string::npos) << got;
  ASSERT_NE(e, std::string::npos) << got;
  ASSERT_NE(c, std::string::npos) << got;
  EXPECT_LT(a, b);
  EXPECT_LT(b, e);
  EXPECT_LT(e, c);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);  // the last one closes
}

TEST_F(ServerTest, BodiesStreamBothWaysWithCurl) {
  start(testHandler);
  std::string big(300000, 'x');
  std::string tmp = testing::TempDir() + "/httpservers_body";
  FILE* f = fopen(tmp.c_str(), "wb");
  fwrite(big.data(), 1, big.size(), f);
  fclose(f);

  // Content-Length upload, chunked upload, and one that waits for 100 Continue.
  for (std::string extra : {"", "-H 'Transfer-Encoding: chunked'", "-H 'Expect: 100-continue'"}) {
    SCOPED_TRACE(extra);
    std::string out = run("curl -s --data-binary @" + tmp + " " + extra + " " + url("/echo-body"));
    EXPECT_EQ(out, "got 300000:" + big);
  }

  // A streamed response arrives chunked to HTTP/1.1 and close-delimited to HTTP/1.0.
  std::string out = run("curl -s -i " + url("/stream"));
  EXPECT_NE(out.find("HTTP/1.1 201 Created"), std::string::npos) << out;
  EXPECT_NE(out.find("Transfer-Encoding: chunked"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Test: stream"), std::string::npos) << out;
  // curl removes the chunk framing, so the three parts appear joined.
  EXPECT_NE(out.find("\r\n\r\none,two,three"), std::string::npos) << out;
  // -0 makes curl speak HTTP/1.0, which has no chunked coding; closing the connection marks the
  // end of the body.
  out = run("curl -s -i -0 " + url("/stream"));
  EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\none,two,three"), std::string::npos) << out;

  // An empty handler gives an empty 200; HEAD keeps the length but sends no body.
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code} %{size_download}' " + url("/nothing")), "200 0");
  out = run("curl -s -I " + url("/head"));
  EXPECT_NE(out.find("Content-Length: 10"), std::string::npos) << out;
  std::remove(tmp.c_str());
}

TEST_F(ServerTest, MalformedRequestsGetClearAnswers) {
  Options o;
  // Small enough for the 4096-byte X-Big field to exceed it, while the other cases stay far below.
  o.max_header_bytes = 2048;
  start(testHandler, o);
  struct Case {
    std::string name, request, status;
  };
  const std::vector<Case> cases = {
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad version", "GET / HTTP/9.x\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = dial();
    boost::system::error_code ec;
    // The error is ignored because the server may answer and close before it has taken the whole
    // request; only the answer counts.
    asio::write(s, asio::buffer(c.request), ec);
    std::string got = readToEnd(s);
    EXPECT_EQ(got.substr(0, c.status.size()), c.status) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
  }
  // The server keeps serving others.
  EXPECT_EQ(run("curl -s " + url("/fine")), "GET /fine");
}

TEST_F(ServerTest, HijackHandsOverTheConnectionWithBufferedBytes) {
  start(testHandler);
  auto s = dial();
  // The client speaks right after CONNECT, before seeing the 200.
  asio::write(s, asio::buffer(
                     std::string("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nearly ")));
  std::string got = readUntil(s, "EARLY ");
  // The status line is 15 characters plus the line end, 17 in all.
  EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n") << got;
  EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
  EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos) << got;
  // Four bytes of blank line and six of "EARLY " make ten: the echo must follow the header
  // directly, with no framing between.
  EXPECT_EQ(got.substr(got.size() - 10), "\r\n\r\nEARLY ");
  asio::write(s, asio::buffer(std::string("bytes")));
  EXPECT_EQ(readUntil(s, "BYTES"), "BYTES");
}

TEST(DispatchTest, SchemeDetection) {
  struct Case {
    std::string target;
    bool scheme;
  };
  for (const auto& c : std::vector<Case>{{"http://example.com/", true},
                                         {"https://example.com", true},
                                         {"ws://a", true},
                                         {"a+b.c-d:rest", true},
                                         {"localhost:8080", true},
                                         {"/path", false},
                                         {"/path:with:colons", false},
                                         {"*", false},
                                         {"", false},
                                         {"1http://x", false},
                                         {"ht tp://x", false},
                                         {"example.com", false}}) {
    EXPECT_EQ(HasScheme(c.target), c.scheme) << c.target;
  }
}

TEST_F(ServerTest, DispatchSendsProxyRequestsAwayAndAnswersTheRest404) {
  // Captures nothing, because a coroutine lambda reaches captures through the lambda object, which
  // may be gone when the body resumes; parameters live in the coroutine frame.
  Handler proxy = [](ResponseWriter w, Request r) -> asio::awaitable<void> {
    // A 2xx to CONNECT carries no body, so the stub answers in a header.
    w.Header().set("X-Proxied", std::string(r.MethodString()) + " " + std::string(r.Target()));
    co_await w.WriteHeader(200);
  };
  start(NewDispatchHandler(proxy, NotFoundHandler()));
  auto s = dial();
  asio::write(s, asio::buffer(std::string("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"
                                          "GET http://example.com/a HTTP/1.1\r\nHost: example.com\r\n\r\n"
                                          "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n")));
  // Answers come in request order, so once the CONNECT answer is here the two earlier ones are in
  // got as well.
  std::string got = readUntil(s, "X-Proxied: CONNECT example.com:443");
  EXPECT_NE(got.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\n404 page not found\n"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Proxied: GET http://example.com/a"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Proxied: CONNECT example.com:443"), std::string::npos) << got;
}

}  // namespace
}  // namespace httpservers
