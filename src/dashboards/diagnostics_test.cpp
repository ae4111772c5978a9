// The diagnostics bundle: what the redaction catches, and the zip as an
// independent reader (Python's zipfile) unpacks it.
#include "dashboards/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "clients/client_service.h"
#include "core/state.h"
#include "dashboards/dashboards.h"
#include "dashboards/zip.h"
#include "httpservers/server.h"
#include "utils/runtime/runtime.h"

namespace dashboards {
namespace {

namespace fs = std::filesystem;

TEST(Redact, SecretsAndCredentialShapes) {
  const std::vector<std::string> secrets = {"v1.secret-token.sig", "Alice Example", "alice@corp.example", "ab"};
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ticket v1.secret-token.sig sent", "ticket [redacted] sent"},
      {"hello Alice Example and alice@corp.example", "hello [redacted] and [redacted]"},
      {"short ab stays", "short ab stays"},
      {"authorization: Bearer eyJhbGciOi.xx-yy", "authorization: [redacted]"},
      {"token = Bearer eyJhbGciOi.xx-yy", "token = Bearer [redacted]"},
      {"GET /oauth/callback?state=s1&code=4/0AbC-dEf HTTP/1.1", "GET /oauth/callback?state=s1&code=[redacted] HTTP/1.1"},
      {"credential=abc%7Chttp://x", "credential=[redacted]"},
      {R"({"token":"opaque\"quoted","name":"x"})", R"({"token":"[redacted]","name":"x"})"},
      {R"({"userName": "Bob", "code":"c-1", "ticket":"t"})",
       R"({"userName": "[redacted]", "code":"[redacted]", "ticket":"[redacted]"})"},
      {"nothing to hide here: barcode=1 is not a code", "nothing to hide here: barcode=1 is not a code"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in, secrets), c.out) << c.in;
}

// Each row: the input, what must not survive it and what must. Inputs that
// are JSON must stay JSON.
TEST(Redact, CredentialsInEveryShapeGoAndTheirSurroundingsStay) {
  struct Case {
    std::string in;
    std::vector<std::string> gone, kept;
  };
  const Case cases[] = {
      // OAuth parameters, also joined with "_" and in a fragment.
      {"GET /cb#access_token=AT-1&token_type=bearer&id_token=IDT-2&state=ok",
       {"AT-1", "IDT-2"},
       {"#access_token=", "&token_type=bearer&id_token=", "&state=ok"}},
      {"POST refresh_token=RT-3&grant_type=refresh_token&auth_code=AC-4 x", {"RT-3", "AC-4"}, {"grant_type=", " x"}},
      // Percent-encoded inside another URL: the value ends at the encoded "&".
      {"redirect=http%3A%2F%2Fx%2Fcb%3Fcode%3DPC-5%252F6%26state%3Dkeep", {"PC-5", "252F6"}, {"%26state%3Dkeep"}},
      // JSON member names by substring, any case.
      {R"({"accessToken":"AT-7","sessionToken":"ST-8","password":"PW-9","clientSecret":"CS-10","name":"keep"})",
       {"AT-7", "ST-8", "PW-9", "CS-10"},
       {R"("name":"keep")", R"("accessToken":")"}},
      // JSON written as a string inside a JSON record, once and twice.
      {R"({"message":"body","body":"{\"accessToken\":\"AT-11\",\"password\":\"PW-12\",\"n\":\"keep\"}"})",
       {"AT-11", "PW-12"},
       {R"(\"n\":\"keep\")", R"("message":"body")"}},
      {R"({"m":"{\"b\":\"{\\\"secret\\\":\\\"SX-13\\\",\\\"k\\\":1}\"}"})", {"SX-13"}, {R"(\\\"k\\\":1)"}},
      // Values of every type.
      {R"({"password":123456,"secret":true,"token":["TK-14",{"x":"TK-15"}],"credential":{"v":"CR-16"},"n":7})",
       {"123456", "true", "TK-14", "TK-15", "CR-16"},
       {R"("n":7)"}},
      {R"({"body":"{\"token\":[\"TK-17\",\"]\"],\"n\":2}"})", {"TK-17"}, {R"(\"n\":2)"}},
      // Names that only look alike stay.
      {R"({"errorCode":5,"statusCode":"OK","tokenless":"x","code":"CO-18"})",
       {"CO-18"},
       {R"("errorCode":5)", R"("statusCode":"OK")"}},
      // Headers of any scheme, plain and quoted in a record.
      {"Authorization: Basic dXNlcjpQVy0xOQ==", {"dXNlcjpQVy0xOQ=="}, {"Authorization: "}},
      {R"(authorization: Digest username="bob", response="DG-20")", {"bob", "DG-20"}, {"authorization: "}},
      {"Proxy-Authorization: Negotiate NEG-21\r\nHost: keep.example", {"NEG-21"}, {"\r\nHost: keep.example"}},
      {"Cookie: sid=CK-22; theme=dark\nnext line", {"CK-22", "dark"}, {"Cookie: ", "\nnext line"}},
      {R"({"msg":"response","headers":"HTTP/1.1 200\r\nSet-Cookie: sid=SC-23; Path=/\r\nX-Keep: yes","n":1})",
       {"SC-23"},
       {R"(\r\nX-Keep: yes","n":1})"}},
      {R"({"msg":"authorization: Bearer BR-24 \"q\"","n":1})", {"BR-24"}, {R"("n":1})"}},
      // URL user information.
      {"via socks5://alice:UP-25@10.0.0.1:1080 and https://bob@h.example/p?q=1",
       {"alice", "UP-25", "bob"},
       {"@10.0.0.1:1080", "@h.example/p?q=1"}},
      // A record cut short ends the redaction with its line.
      {"{\"token\":\"TK-26\n{\"n\":\"keep\"}", {"TK-26"}, {"\n{\"n\":\"keep\"}"}},
      {"{\"secret\":[\"TK-27\",\n{\"n\":\"keep\"}", {"TK-27"}, {"\n{\"n\":\"keep\"}"}},
      // A pretty-printed document may put an element at the start of a line.
      {"{\n \"secret\": [\n  \"TK-28\",\n{ \"b\": \"TK-29\"}\n ],\n \"n\": 1\n}", {"TK-28", "TK-29"}, {"\"n\": 1"}},
  };
  for (const auto& c : cases) {
    std::string out = Redact(c.in, {});
    for (const auto& g : c.gone) EXPECT_EQ(out.find(g), std::string::npos) << g << " survived in " << out;
    for (const auto& k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << k << " went from " << out;
    if (nlohmann::json::accept(c.in)) {
      EXPECT_TRUE(nlohmann::json::accept(out)) << out;
    }
  }
}

// Runs python3 over the zip: per member its name, the canaries that show in
// it, its compression method and its size, tab-separated; "BAD" lines for a
// failed integrity check.
std::string inspect(const fs::path& zip, const std::vector<std::string>& canaries) {
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "bad = z.testzip()\n"
      "print('BAD', bad) if bad else None\n"
      "for i in z.infolist():\n"
      "    data = z.read(i).decode('utf-8', 'replace')\n"
      "    hit = [c for c in sys.argv[2:] if c in data]\n"
      "    print(i.filename + '\\t' + ','.join(hit) + '\\t' + str(i.compress_type) + '\\t' + str(i.file_size))\n";
  fs::path py = zip.parent_path() / "inspect.py";
  std::ofstream(py) << script;
  std::string cmd = "python3 " + py.string() + " " + zip.string();
  for (const auto& c : canaries) cmd += " '" + c + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  return out;
}

TEST(Bundle, UnpacksWithTheLogsOfOneDayAndNoCanary) {
  fs::path dir = fs::temp_directory_path() / ("varnell-bundle-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "logs");
  const std::string token = "v1.CANARYTOKEN.signature";
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / "logs" / name) << text;
  };
  write("12_16_3_service_proxy.log",
        R"({"level":"info","message":"logged in","user":"Canary User"})" "\n"
        R"({"level":"error","message":"oauth","url":"http://127.0.0.1:8000/cb?state=x&code=CANARYCODE"})" "\n"
        R"({"level":"debug","message":"call","authorization":"bearer v1.CANARYTOKEN.signature"})" "\n" +
            std::string(20000, 'x') + "\n");
  write("12_14_3_service_proxy.log", "old record\n");
  fs::last_write_time(dir / "logs" / "12_14_3_service_proxy.log",
                      fs::file_time_type::clock::now() - std::chrono::hours(30));
  write("notes.txt", "not a log file\n");

  BundleInputs in;
  in.logDir = (dir / "logs").string();
  in.now = std::chrono::system_clock::now();
  in.state = R"({"userName":"Canary User","ok":true})";
  in.routes = R"({"destinations":[]})";
  in.connections = "[]";
  in.versions = R"({"client":"2024.6.1+8c76612f"})";
  in.os = R"({"osType":"linux"})";
  in.secrets = {token, "Canary User", "canary@corp.example"};
  std::string zip = BuildBundle(in);
  std::ofstream(dir / "b.zip", std::ios::binary) << zip;

  auto out = inspect(dir / "b.zip", {"CANARY", "Canary User", "canary@"});
  EXPECT_EQ(out.find("BAD"), std::string::npos) << out;
  for (const char* member : {"state.json\t\t", "routes.json\t\t", "connections.json\t\t", "versions.json\t\t",
                             "os.json\t\t", "logs/12_16_3_service_proxy.log\t\t8"}) {
    EXPECT_NE(out.find(member), std::string::npos) << member << " in\n" << out;
  }
  EXPECT_EQ(out.find("12_14_3"), std::string::npos) << out;
  EXPECT_EQ(out.find("notes.txt"), std::string::npos) << out;
  fs::remove_all(dir);
}

// A log directory of a test's own, removed with it.
struct LogDir {
  fs::path dir = fs::temp_directory_path() / ("varnell-logs-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  LogDir() {
    fs::remove_all(dir);
    fs::create_directories(dir / "logs");
  }
  ~LogDir() { fs::remove_all(dir); }
  fs::path write(const std::string& name, const std::string& text, std::chrono::hours age = std::chrono::hours(0)) {
    fs::path p = dir / "logs" / name;
    std::ofstream(p, std::ios::binary) << text;
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  }
  std::string inspectZip(const std::string& zip, const std::vector<std::string>& canaries) {
    std::ofstream(dir / "b.zip", std::ios::binary) << zip;
    return inspect(dir / "b.zip", canaries);
  }
};

BundleInputs inputsFor(const LogDir& d) {
  BundleInputs in;
  in.logDir = (d.dir / "logs").string();
  in.now = std::chrono::system_clock::now();
  return in;
}

TEST(Bundle, AFileOverTheBudgetIsLeftOutAndOlderOnesStillGoIn) {
  LogDir d;
  d.write("3_service_proxy.log", std::string(60, 'n') + "\n");
  d.write("2_service_proxy.log", std::string(80, 'm') + "\n", std::chrono::hours(1));
  d.write("1_service_proxy.log", std::string(30, 'o') + "\n", std::chrono::hours(2));
  auto in = inputsFor(d);
  in.logBudget = 100;
  auto out = d.inspectZip(BuildBundle(in), {});
  EXPECT_NE(out.find("logs/3_service_proxy.log\t\t8\t61"), std::string::npos) << out;
  EXPECT_EQ(out.find("logs/2_service_proxy.log"), std::string::npos) << out;
  EXPECT_NE(out.find("logs/1_service_proxy.log\t\t8\t31"), std::string::npos) << out;
}

// The logger goes on writing while the bundle is built: what it adds after
// the listing stays out, budget and all.
TEST(Bundle, LogsAreReadUpToTheSizeListed) {
  LogDir d;
  auto path = d.write("1_service_proxy.log", "first record\n");
  auto logs = ListLogs((d.dir / "logs").string());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].size, 13u);
  std::ofstream(path, std::ios::app) << "LATE record " << std::string(1 << 16, 'x') << "\n";
  auto out = d.inspectZip(BuildBundle(inputsFor(d), logs), {"LATE"});
  EXPECT_NE(out.find("logs/1_service_proxy.log\t\t0\t13\n"), std::string::npos) << out;
}

// The page's request as a user makes it, against the handler the client
// serves: a token the client held earlier in the day shows in no member,
// and a request while a bundle is being built is turned away.
TEST(Bundle, OverHttpOneAtATimeWithNoTokenOfTheDay) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  using asio::ip::tcp;
  LogDir d;
  const std::string older = "v1.OLDERTOKEN.sig", current = "v1.CURRENTTOKEN.sig";
  d.write("1_service_proxy.log", R"({"message":"restored","ticket":")" + older + "\"}\n" +
                                     "GET /cb?x=" + older + " with " + current + "\n");

  auto acceptor = std::make_shared<tcp::acceptor>(runtime::Executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int port = acceptor->local_endpoint().port();
  core::State state(core::StateSettings{(d.dir / "logs").string(), d.dir.string(), "standalone", "127.0.0.1:1", true});
  state.SetListenPort(port);
  Deps deps;
  deps.state = &state;
  deps.clientService = *clients::ClientService::New("127.0.0.1:1", true);
  deps.hostname = [] { return std::string("host"); };
  deps.apiKey = "diagnostics-test-key";
  deps.clientService->Token->Set(older);
  deps.clientService->Token->Set(current);
  auto server = httpservers::Server::New(NewHttpHandler(std::move(deps)).handler);
  runtime::Spawn([](std::shared_ptr<tcp::acceptor> a, std::shared_ptr<httpservers::Server> srv) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      srv->ServeConn(std::move(s), "");
    }
  }(acceptor, server));

  asio::io_context io;
  auto post = [&] {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    http::request<http::string_body> req(http::verb::post, kDiagnosticsPath, 11);
    req.set(http::field::host, host);
    req.set(http::field::origin, "http://" + host);
    req.set("x-varnell-key", "diagnostics-test-key");
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  };
  {
    auto held = BundleSlot::TryTake();
    ASSERT_TRUE(held);
    EXPECT_EQ(post().result_int(), 429u);
  }
  auto res = post();
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  auto out = d.inspectZip(res.body(), {"OLDERTOKEN", "CURRENTTOKEN"});
  EXPECT_NE(out.find("logs/1_service_proxy.log\t\t"), std::string::npos) << out;
  EXPECT_EQ(out.find("TOKEN"), std::string::npos) << out;
  asio::post(acceptor->get_executor(), [acceptor] { acceptor->close(); });
}

TEST(Zip, EmptyAndStoredEntriesReadBack) {
  fs::path dir = fs::temp_directory_path() / ("varnell-zip-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ZipWriter z;
  z.Add("empty.txt", "", std::chrono::system_clock::now());
  z.Add("tiny.txt", "ab", std::chrono::system_clock::now());  // deflate would grow it: stored
  z.Add("dir/中文.json", "{}", std::chrono::system_clock::now());
  std::ofstream(dir / "z.zip", std::ios::binary) << z.Finish();
  auto out = inspect(dir / "z.zip", {"ab"});
  EXPECT_NE(out.find("empty.txt\t\t0"), std::string::npos) << out;
  EXPECT_NE(out.find("tiny.txt\tab\t0"), std::string::npos) << out;
  EXPECT_NE(out.find("dir/中文.json\t\t0"), std::string::npos) << out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dashboards
