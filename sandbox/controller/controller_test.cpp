// The sandbox controller driven by the real client (ClientService) and by
// plain HTTP requests, plus its executable's start-up checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "clients/client_service.h"
#include "clients/oauth.h"
#include "rpc/status.h"
#include "sandbox/controller/session_tokens.h"
#include "sandbox/controller/testing.h"
#include "tokens/tokens.h"
#include "utils/certpool/cert_pool.h"
#include "utils/runtime/runtime.h"

namespace sandbox::controller {
namespace {

using namespace std::chrono_literals;
using clients::ClientService;
using google::protobuf::Empty;
using testing::HttpGet;
using testing::SandboxController;

// Builds a client whose device info and attributes are stubs, so a test does not depend on the
// machine it runs on. The second argument of NewWithSeams is true without roots, as the plaintext
// tests need, and false when roots are given, as in the TLS test.
std::shared_ptr<ClientService> client(const std::string& addr, std::optional<certpool::CertPool> roots = std::nullopt) {
  clients::Seams seams;
  seams.roots = std::move(roots);
  seams.deviceInfo = [] { return vyr::client::v1::DeviceInfoV2(); };
  seams.attributes = [] { return std::pair<std::optional<google::protobuf::Struct>, bool>{std::nullopt, false}; };
  auto svc = ClientService::NewWithSeams(addr, !seams.roots.has_value(), std::move(seams));
  EXPECT_TRUE(svc.ok()) << svc.error().Message();
  return svc.value();
}

// Runs a shell command and returns its output, with stderr folded in so that error messages can be
// matched. The status is the raw value from pclose, not an exit code: 0 means a clean exit, while
// an exit code of 2 shows up as a different non-zero number. It is -1 when the shell could not be
// started.
std::string run(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  status = p ? ::pclose(p) : -1;
  return out;
}

// The environment variable wins over the directory compiled in, so the tests can be pointed at
// binaries built elsewhere.
std::string binaryDir() {
  const char* b = std::getenv("VARNELL_BINARY_DIR");
  return b ? b : VARNELL_BINARY_DIR_FALLBACK;
}

TEST(Tokens, SignedExpiringAndTamperProof) {
  // A fixed time keeps every expiry below independent of the wall clock.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  TokenClaims c{"user-id-16-bytes", "session-16-bytes", now + 1h};
  auto token = IssueToken("key-one-0123456789", c);
  auto ok = VerifyToken("key-one-0123456789", token, now);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->userId, c.userId);
  EXPECT_EQ(ok->sessionId, c.sessionId);
  // The gateway checks the very same token with the same key.
  EXPECT_TRUE(sandbox::tokens::Verify("key-one-0123456789", token, now).ok());
  EXPECT_LE(token.size(), 255u);  // it travels with a one-byte length
  // One hour past the expiry of now + 1h, with the right key, so expiry is the reason reported and
  // not the signature.
  EXPECT_EQ(VerifyToken("key-one-0123456789", token, now + 2h).error().Message(), "token expired");
  EXPECT_EQ(VerifyToken("key-two-0123456789", token, now).error().Message(), "invalid token");
  std::string tampered = token;
  // Picks a replacement that is sure to differ from the character already there; writing a plain
  // 'a' would change nothing whenever the token had an 'a' at that place.
  tampered[5] = tampered[5] == 'a' ? 'b' : 'a';
  EXPECT_EQ(VerifyToken("key-one-0123456789", tampered, now).error().Message(), "invalid token");
  // Covers empty input, too few fields, empty fields, bad field contents and a text longer than
  // the 255 bytes a real token may have. Only the refusal is checked here, not its wording.
  for (const std::string& junk : std::vector<std::string>{"", ".", "v1....", "v1.zz.00.1.sig", std::string(300, '.')}) {
    EXPECT_FALSE(VerifyToken("key-one-0123456789", junk, now).ok()) << junk;
  }
}

TEST(SandboxController, MalformedSettingsAreRefusedNamingTheLine) {
  auto dir = std::filesystem::temp_directory_path() / ("sandbox-bad-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // These ports are never bound: the executable parses the settings first and exits when that
  // fails.
  auto text = testing::ConfigText({8000, 8001}, "[destination broken]\nfake_ip = not-an-ip\n");
  // The temporary stream is closed at the end of this statement, so the whole text is on disk
  // before the executable reads it.
  std::ofstream(dir / "bad.conf") << text;
  int status = 0;
  auto out = run(binaryDir() + "/sandbox/controller/varnell-sandbox-controller --config " + (dir / "bad.conf").string(),
                 status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("bad.conf:32: not an IP address: \"not-an-ip\""), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

TEST(SandboxController, AuthorizePageChecksTheRequest) {
  auto ports = testing::FreePorts(2);
  SandboxController sb(testing::ConfigText(ports));
  auto base = "http://127.0.0.1:" + std::to_string(sb.running->AuthorizePort()) + "/authorize";
  // The URI is escaped because it travels as a single query parameter inside another URL.
  auto redirect = clients::FormEscape("http://127.0.0.1:" + std::to_string(ports[1]) + "/oauth/callback");
  // No user is named, so this also covers CheckAuthorize choosing one itself. HttpGet has to hand
  // back the redirect rather than follow it, since nothing listens at the callback.
  auto good = HttpGet(base + "?client_id=sandbox-test&response_type=code&state=s%20t&redirect_uri=" + redirect);
  ASSERT_EQ(good.status, 302) << good.body;
  auto location = good.headers["location"];
  EXPECT_EQ(location.rfind("http://127.0.0.1:" + std::to_string(ports[1]) + "/oauth/callback?code=", 0), 0u);
  // The page decodes s%20t to "s t" and its form escaping writes the space as a plus: the same
  // value in another spelling.
  EXPECT_NE(location.find("&state=s+t"), std::string::npos) << location;  // the state comes back unchanged

  struct Case {
    std::string query;
    std::string why;
  };
  // Each case breaks one parameter and keeps the others valid, so the reason in the body can only
  // come from that parameter.
  for (const auto& c : std::vector<Case>{
           {"client_id=other&response_type=code&redirect_uri=" + redirect, "unknown client_id"},
           {"client_id=sandbox-test&response_type=token&redirect_uri=" + redirect, "unsupported response_type"},
           {"client_id=sandbox-test&response_type=code&redirect_uri=http%3A%2F%2Fevil.example%2Fcb",
            "redirect_uri is not registered"},
           {"client_id=sandbox-test&response_type=code&user=nobody&redirect_uri=" + redirect, "unknown user"},
       }) {
    auto r = HttpGet(base + "?" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_NE(r.body.find(c.why), std::string::npos) << r.body;
    // A refusal is shown as a page and never sent on, because the redirect URI may be the very
    // thing that failed the check.
    EXPECT_EQ(r.headers.count("location"), 0u);
  }
  EXPECT_EQ(HttpGet("http://127.0.0.1:" + std::to_string(sb.running->AuthorizePort()) + "/other").status, 404);
}

TEST(SandboxController, CodesAreSingleUseAndBoundToTheirRedirect) {
  auto ports = testing::FreePorts(2);
  SandboxController sb(testing::ConfigText(ports));
  auto redirect = "http://127.0.0.1:" + std::to_string(ports[0]) + "/oauth/callback";
  // Takes the code straight from the service, which skips the authorize page; the client then
  // redeems it over gRPC against the same Controller.
  auto code = sb.running->Service()->IssueCode("alice", redirect);
  ASSERT_TRUE(code.ok());
  auto svc = client(sb.Address());
  // The login secret is the code and the redirect URI joined by a bar. Here the code is good and
  // only the URI differs from the one it was issued for.
  auto mismatch = runtime::BlockOn(svc->Login(vyr::shared::v1::OAuth,
                                              code.value() + "|http://127.0.0.1:1/oauth/callback", std::nullopt));
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(rpc::StatusFromError(mismatch)->code, rpc::Code::PermissionDenied);
  // The failed attempt used the code up.
  auto reused = runtime::BlockOn(svc->Login(vyr::shared::v1::OAuth, code.value() + "|" + redirect, std::nullopt));
  ASSERT_TRUE(reused);
  auto fresh = sb.running->Service()->IssueCode("alice", redirect);
  // Login returns an error object that is false when empty, so ASSERT_FALSE means the sign-in
  // succeeded. The same holds for DevLogin in the tests below.
  ASSERT_FALSE(runtime::BlockOn(svc->Login(vyr::shared::v1::OAuth, fresh.value() + "|" + redirect, std::nullopt)));
  EXPECT_TRUE(svc->IsAuthed());
  auto again = runtime::BlockOn(svc->Login(vyr::shared::v1::OAuth, fresh.value() + "|" + redirect, std::nullopt));
  EXPECT_TRUE(again);
  EXPECT_TRUE(svc->IsAuthed());  // a refused sign-in leaves the session as it was
}

TEST(SandboxController, RegisterDeviceChangesTheStatus) {
  SandboxController sb(testing::ConfigText(testing::FreePorts(2)));
  auto svc = client(sb.Address());
  // Asked before any sign-in, to show that the call needs a session.
  auto unauth = runtime::BlockOn(svc->GetDeviceStatus(Empty{}));
  ASSERT_FALSE(unauth.ok());
  EXPECT_EQ(rpc::StatusFromError(unauth.error())->code, rpc::Code::Unauthenticated);
  ASSERT_FALSE(runtime::BlockOn(svc->DevLogin("alice")));
  auto before = runtime::BlockOn(svc->GetDeviceStatus(Empty{}));
  ASSERT_TRUE(before.ok()) << before.error().Message();
  EXPECT_EQ(before->ownership(), vyr::shared::v1::OwnershipUnknown);
  EXPECT_EQ(before->id().size(), 16u);
  ASSERT_EQ(before->policies_size(), 1);
  EXPECT_EQ(before->policies(0).explanations(0), "no antivirus");
  vyr::client::v1::RegisterDeviceReq req;
  req.set_ownership(vyr::shared::v1::OwnershipCorporate);
  req.set_assetid("A-17");
  ASSERT_TRUE(runtime::BlockOn(svc->RegisterDevice(req)).ok());
  auto after = runtime::BlockOn(svc->GetDeviceStatus(Empty{}));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->ownership(), vyr::shared::v1::OwnershipCorporate);
  // Registering changes the ownership but must leave the device's identity alone.
  EXPECT_EQ(after->id(), before->id());

  auto sms = runtime::BlockOn(svc->GetSMSCode("", "13800000000"));
  ASSERT_TRUE(sms.ok()) << sms.error().Message();
  EXPECT_GT(sms.value(), 0);
  EXPECT_FALSE(runtime::BlockOn(svc->GetSMSCode("", "")).ok());
}

TEST(SandboxController, SettingsChangesPushNewSnapshots) {
  auto ports = testing::FreePorts(2);
  SandboxController sb(testing::ConfigText(ports));
  auto svc = client(sb.Address());
  ASSERT_FALSE(runtime::BlockOn(svc->DevLogin("alice")));
  auto extra = "[destination db]\naliases = db.corp.internal, 10.9.9.9\nfake_ip = 100.80.0.11\ngateways = gw1\n";
  // The coroutine gets its state as parameters, which are kept in its own frame; captures would
  // live in the lambda object instead. The raw pointer to sb is good because BlockOn returns only
  // after the coroutine has finished.
  auto err = runtime::BlockOn([](std::shared_ptr<ClientService> svc, SandboxController* sb, std::vector<int> ports,
                                 std::string extra) -> boost::asio::awaitable<errors::Error> {
    auto reader = co_await svc->GetDestinations(Empty{});
    if (!reader.ok()) co_return reader.error();
    // Reading the first snapshot before touching the file ensures that the next one read is caused
    // by the change.
    auto first = co_await reader->Read();
    if (!first.ok()) co_return first.error();
    if ((*first)->hosts_size() != 1) co_return errors::Error::New("first snapshot: want 1 host");
    // A broken file keeps the settings in force and pushes nothing; the next
    // good one is pushed.
    sb->Write(testing::ConfigText(ports, "[destination x]\nfake_ip = nope\n"));
    // If both writes fall between two polls, the watcher sees only this second text. The snapshot
    // expected below is the same either way.
    sb->Write(testing::ConfigText(ports, extra));
    auto second = co_await reader->Read();
    if (!second.ok()) co_return second.error();
    const auto& d = **second;
    if (d.hosts_size() != 2) co_return errors::Error::New("second snapshot: want 2 hosts");
    if (d.hosts(1).aliases(1) != "10.9.9.9" || d.hosts(1).fakeip() != std::string("\x64\x50\x00\x0b", 4) ||
        d.hosts(1).gateways(0) != 0 || d.gateways(0).address() != "127.0.0.1:3443") {
      co_return errors::Error::New("second snapshot: wrong content");
    }
    // The destination stream stays open for further changes, so the client ends it before the
    // controller goes away.
    reader->Cancel();
    co_return errors::Error();
  }(svc, &sb, ports, extra));
  EXPECT_FALSE(err) << err.Message();
}

TEST(SandboxController, ExpiredSessionsAreRefused) {
  // Atomic because the server may read the clock from a runtime thread while the test moves it.
  // The clock lambda holds a reference, so this must be declared before the controller and thereby
  // outlive it.
  std::atomic<std::chrono::system_clock::time_point> now{std::chrono::system_clock::now()};
  SandboxController sb(testing::ConfigText(testing::FreePorts(2)), [&] { return now.load(); });
  auto svc = client(sb.Address());
  ASSERT_FALSE(runtime::BlockOn(svc->DevLogin("alice")));
  EXPECT_TRUE(runtime::BlockOn(svc->ListVisibleServices(Empty{})).ok());
  // Moves only the controller's clock. The token is the one that worked a moment ago, so its age
  // is the sole difference.
  now = now.load() + 2h;
  auto r = runtime::BlockOn(svc->ListVisibleServices(Empty{}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(rpc::StatusFromError(r.error())->message, "token expired");
  // The refusal also makes the client drop its own session.
  EXPECT_FALSE(svc->IsAuthed());
}

TEST(SandboxController, ServesOverTlsWithTheInjectedCa) {
  auto dir = std::filesystem::temp_directory_path() / ("sandbox-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto d = dir.string();
  int status = 0;
  auto out = run("cd " + d +
                     " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 "
                     "-subj /CN=sandbox-test-ca"
                     " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1"
                     " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf"
                     " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
                     "-days 1 -extfile ext.cnf",
                 status);
  ASSERT_EQ(status, 0) << out;
  // TLS settings are top-level keys: put them in front.
  SandboxController tls("tls_cert = " + d + "/srv.pem\ntls_key = " + d + "/srv.key\n" +
                        testing::ConfigText(testing::FreePorts(2)));
  std::ifstream in(dir / "ca.pem");
  std::string ca((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto svc = client(tls.Address(), certpool::CertPool::FromPems({ca}));
  auto err = runtime::BlockOn(svc->DevLogin("alice"));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(svc->IsAuthed());
  // The default trust does not know the sandbox CA.
  auto untrusted = ClientService::New(tls.Address(), false);
  ASSERT_TRUE(untrusted.ok());
  // Here an error is the wanted result: the certificate is the same, but its CA is not among the
  // client's roots.
  EXPECT_TRUE(runtime::BlockOn(untrusted.value()->DevLogin("alice")));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sandbox::controller
