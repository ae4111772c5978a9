// Test helpers shared by the sandbox's and the client's tests: a running
// sandbox controller on loopback ports, a plain HTTP client standing in for
// the browser, and a waiter for emitted values.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/controller/config.h"
#include "sandbox/controller/server.h"

namespace sandbox::testing {

// Ports that were free a moment ago (bound to port 0, then released).
inline std::vector<int> FreePorts(size_t n) {
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::acceptor> held;
  std::vector<int> out;
  for (size_t i = 0; i < n; ++i) {
    held.emplace_back(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    out.push_back(held.back().local_endpoint().port());
  }
  return out;
}

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;  // set when no reply was read
};

// One GET of an http:// URL with a fresh connection, no redirects followed.
inline HttpReply HttpGet(const std::string& url) {
  namespace http = boost::beast::http;
  HttpReply out;
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) {
    out.error = "not an http url";
    return out;
  }
  auto rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  auto hostport = rest.substr(0, slash);
  auto target = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostport.rfind(':');
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address(hostport.substr(0, colon)),
                  static_cast<unsigned short>(std::stoi(hostport.substr(colon + 1)))});
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, hostport);
    req.set(http::field::user_agent, "sandbox-test-browser");
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    out.status = res.result_int();
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers[name] = std::string(f.value());
    }
    out.body = res.body();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// Collects values from any thread; Next waits for the following one.
template <class T>
class Waiter {
 public:
  void Push(T v) {
    {
      std::lock_guard l(mu_);
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  std::optional<T> Next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return !q_.empty(); })) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  size_t Pending() {
    std::lock_guard l(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

// Settings for a test controller: plaintext, any free ports, the given
// callback ports, users alice (plugin code "code-alice") and mallory
// (disabled), one gateway and one destination.
inline std::string ConfigText(const std::vector<int>& callbackPorts, const std::string& extra = "") {
  std::string ports;
  for (int p : callbackPorts) ports += (ports.empty() ? "" : ", ") + std::to_string(p);
  return "listen = 127.0.0.1:0\n"
         "signing_key = test-signing-key-0123456789\n"
         "session_lifetime = 1h\n"
         "allow_dev_login = true\n"
         "fake_ip_subnet = 100.80.0.0/16\n"
         "managed_domain = corp.internal\n"
         "[oauth]\n"
         "client_id = sandbox-test\n"
         "scopes = openid, profile\n"
         "callback_ports = " + ports + "\n"
         "callback_path = /oauth/callback\n"
         "authorize_listen = 127.0.0.1:0\n"
         "default_user = alice\n"
         "[user alice]\n"
         "name = Alice\n"
         "passport = alice@corp.internal\n"
         "codes = code-alice\n"
         "[user mallory]\n"
         "disabled = true\n"
         "[gateway gw1]\n"
         "address = 127.0.0.1:3443\n"
         "[destination web]\n"
         "aliases = web.corp.internal\n"
         "fake_ip = 100.80.0.10\n"
         "gateways = gw1\n"
         "[device]\n"
         "ownership = unknown\n"
         "[policy av]\n"
         "compliant = false\n"
         "explanation = no antivirus\n" +
         extra;
}

// A controller serving a settings file in a folder of its own.
struct SandboxController {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::shared_ptr<controller::Running> running;

  SandboxController(const std::string& text, controller::Controller::Clock now = nullptr) {
    dir = std::filesystem::temp_directory_path() /
          ("sandbox-ctl-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    file = dir / "controller.conf";
    Write(text);
    auto cfg = controller::LoadConfig(file.string());
    if (!cfg.ok()) throw std::runtime_error(cfg.error().Message());
    auto r = controller::Start(std::move(cfg.value()), {file.string(), std::chrono::milliseconds(50), std::move(now)});
    if (!r.ok()) throw std::runtime_error(r.error().Message());
    running = r.value();
  }
  ~SandboxController() {
    running->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void Write(const std::string& text) {
    // Written aside and renamed, so the watcher never reads half a file.
    auto tmp = dir / "controller.conf.tmp";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, file);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(running->GrpcPort()); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
};

}  // namespace sandbox::testing
