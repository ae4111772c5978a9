// The diagnostics bundle: what the redaction catches, and the zip as an
// independent reader (Python's zipfile) unpacks it.
#include "dashboards/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "dashboards/zip.h"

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
      {"authorization: Bearer eyJhbGciOi.xx-yy", "authorization: Bearer [redacted]"},
      {"GET /oauth/callback?state=s1&code=4/0AbC-dEf HTTP/1.1", "GET /oauth/callback?state=s1&code=[redacted] HTTP/1.1"},
      {"credential=abc%7Chttp://x", "credential=[redacted]"},
      {R"({"token":"opaque\"quoted","name":"x"})", R"({"token":"[redacted]","name":"x"})"},
      {R"({"userName": "Bob", "code":"c-1", "ticket":"t"})",
       R"({"userName": "[redacted]", "code":"[redacted]", "ticket":"[redacted]"})"},
      {"nothing to hide here: barcode=1 is not a code", "nothing to hide here: barcode=1 is not a code"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in, secrets), c.out) << c.in;
}

// Runs python3 over the zip: every name, a tab, and whether any canary shows
// in that member; "BAD" lines for a failed integrity check.
std::string inspect(const fs::path& zip, const std::vector<std::string>& canaries) {
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "bad = z.testzip()\n"
      "print('BAD', bad) if bad else None\n"
      "for i in z.infolist():\n"
      "    data = z.read(i).decode('utf-8', 'replace')\n"
      "    hit = [c for c in sys.argv[2:] if c in data]\n"
      "    print(i.filename + '\\t' + ','.join(hit) + '\\t' + str(i.compress_type))\n";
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
