// Real peers for tests of the DNS server and of its users (POSIX only): a
// UDP socket on a loopback address, a resolver of the test's own answering
// from such a socket and over TCP on the same port, and dig as the asking
// client.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dns/message.h"

namespace dns {

// A bound UDP socket on a loopback address.
struct UdpSocket {
  explicit UdpSocket(const char* ip, uint16_t port = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "bind " << ip;
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    this->port = ntohs(sa.sin_port);
  }
  ~UdpSocket() { ::close(fd); }
  UdpSocket(const UdpSocket&) = delete;

  void SendTo(const std::vector<uint8_t>& b, const sockaddr_in& to) const {
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void SendTo(const std::vector<uint8_t>& b, uint16_t toPort) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(toPort);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    SendTo(b, to);
  }
  // One datagram, or nullopt after `wait`.
  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds wait,
                                              sockaddr_in* from = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    if (from) *from = sa;
    return buf;
  }

  int fd = -1;
  uint16_t port = 0;
};

// The answer a test upstream gives: the question back, authoritative, with
// one A record of `addr` and TTL 123.
inline std::vector<uint8_t> UpstreamAnswer(const std::vector<uint8_t>& request, std::array<uint8_t, 4> addr) {
  Request req;
  std::vector<uint8_t> reply;
  if (ParseRequest(request, req) != ParseStatus::kOk) return reply;
  WriteReply(req, kRcodeNoError, &addr, 123, reply);
  reply[2] |= 0x04;
  return reply;
}

// A TCP connection to 127.0.0.1:port with length-prefixed DNS messages.
struct TcpClient {
  explicit TcpClient(uint16_t port, const char* ip = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  explicit TcpClient(int acceptedFd) : fd(acceptedFd), connected(true) {}
  ~TcpClient() { ::close(fd); }
  TcpClient(const TcpClient&) = delete;

  static std::vector<uint8_t> Frame(const std::vector<uint8_t>& msg) {
    std::vector<uint8_t> out = {static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
    out.insert(out.end(), msg.begin(), msg.end());
    return out;
  }
  bool SendRaw(const std::vector<uint8_t>& bytes) const {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool Send(const std::vector<uint8_t>& msg) const { return SendRaw(Frame(msg)); }

  // Exactly n bytes; false when the stream ends first or nothing comes
  // within `wait` between reads.
  bool ReadN(uint8_t* out, size_t n, std::chrono::milliseconds wait) const {
    while (n > 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
      auto got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // One message, or nullopt when the stream ends or stalls.
  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds wait) const {
    uint8_t len[2];
    if (!ReadN(len, 2, wait)) return std::nullopt;
    std::vector<uint8_t> msg(static_cast<size_t>(len[0] << 8 | len[1]));
    if (!ReadN(msg.data(), msg.size(), wait)) return std::nullopt;
    return msg;
  }
  // True when the peer closes the stream within `wait` (data before the
  // end is skipped).
  bool ClosedByPeer(std::chrono::milliseconds wait) const {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
      uint8_t buf[512];
      auto got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return true;
    }
  }

  int fd = -1;
  bool connected = false;
};

// A resolver of the test's own on a loopback address, over UDP and over TCP
// on the same port.
class TestUpstream {
 public:
  enum class Mode {
    kAnswer,    // answers at once with 192.0.2.55
    kSilent,    // reads and never answers
    kForge,     // first forged replies (6.6.6.6), then the real one
    kTruncate,  // over UDP the question back with TC set; over TCP the answer
  };
  TestUpstream(const char* ip, Mode mode) : sock_(ip), ip_(ip), mode_(mode) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The UDP port is the system's pick; an old connection of ours may
    // linger on it in TIME_WAIT.
    int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(sock_.port);
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 16) != 0)
      ADD_FAILURE() << "tcp listen " << ip << ":" << sock_.port;
    thread_ = std::thread([this] { run(); });
    tcpThread_ = std::thread([this] { runTcp(); });
  }
  ~TestUpstream() {
    stop_ = true;
    thread_.join();
    tcpThread_.join();
    ::close(listenFd_);
  }
  std::vector<std::vector<uint8_t>> TcpReceived() {
    std::lock_guard lock(mu_);
    return tcpReceived_;
  }
  std::string Addr() const { return ip_ + ":" + std::to_string(sock_.port); }
  std::vector<std::vector<uint8_t>> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<std::vector<uint8_t>> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  void run() {
    while (!stop_) {
      sockaddr_in from{};
      auto req = sock_.Receive(std::chrono::milliseconds(20), &from);
      if (!req) continue;
      {
        std::lock_guard lock(mu_);
        received_.push_back(*req);
      }
      if (mode_ == Mode::kSilent) continue;
      if (mode_ == Mode::kTruncate) {
        Request parsed;
        std::vector<uint8_t> truncated;
        if (ParseRequest(*req, parsed) != ParseStatus::kOk) continue;
        WriteReply(parsed, kRcodeNoError, nullptr, 0, truncated);
        truncated[2] |= 0x06;  // aa, tc
        std::lock_guard lock(mu_);
        sent_.push_back(truncated);
        sock_.SendTo(truncated, from);
        continue;
      }
      if (mode_ == Mode::kForge) {
        auto forged = UpstreamAnswer(*req, {6, 6, 6, 6});
        UdpSocket otherAddr("127.0.0.3");  // right ID, wrong address
        otherAddr.SendTo(forged, from);
        UdpSocket otherPort(ip_.c_str());  // right ID and address, wrong port
        otherPort.SendTo(forged, from);
        auto wrongId = forged;
        wrongId[1] ^= 0x5a;  // right address and port, wrong ID
        sock_.SendTo(wrongId, from);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      auto reply = UpstreamAnswer(*req, {192, 0, 2, 55});
      {
        std::lock_guard lock(mu_);
        sent_.push_back(reply);
      }
      sock_.SendTo(reply, from);
    }
  }

  // One connection at a time, each served until the asker closes it.
  void runTcp() {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      TcpClient conn(::accept(listenFd_, nullptr, nullptr));
      while (!stop_) {
        pollfd c{conn.fd, POLLIN, 0};
        if (::poll(&c, 1, 20) == 0) continue;
        auto req = conn.Receive(std::chrono::milliseconds(1000));
        if (!req) break;
        {
          std::lock_guard lock(mu_);
          tcpReceived_.push_back(*req);
        }
        if (mode_ == Mode::kSilent) continue;
        auto reply = UpstreamAnswer(*req, {192, 0, 2, 55});
        {
          std::lock_guard lock(mu_);
          sent_.push_back(reply);
        }
        conn.Send(reply);
      }
    }
  }

  UdpSocket sock_;
  int listenFd_ = -1;
  std::string ip_;
  Mode mode_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> received_, sent_, tcpReceived_;
  std::thread thread_, tcpThread_;
};

struct DigResult {
  std::string output;
  std::string opcode, status, flags;
  std::vector<std::string> answers;  // answer-section lines, fields joined by single spaces
};

// Runs dig with exactly `args` besides the server.
inline DigResult DigPlain(int port, const std::string& args) {
  std::string cmd = "dig @127.0.0.1 -p " + std::to_string(port) + " " + args + " 2>&1";
  DigResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  ::pclose(p);
  std::smatch m;
  if (std::regex_search(r.output, m, std::regex("opcode: (\\w+), status: (\\w+)"))) {
    r.opcode = m[1];
    r.status = m[2];
  }
  if (std::regex_search(r.output, m, std::regex(";; flags:([a-z ]*);"))) r.flags = m[1];
  auto at = r.output.find(";; ANSWER SECTION:\n");
  if (at != std::string::npos) {
    std::string rest = r.output.substr(at + 19);
    for (size_t start = 0; start < rest.size();) {
      auto eol = rest.find('\n', start);
      auto line = rest.substr(start, eol - start);
      if (line.empty()) break;
      r.answers.push_back(std::regex_replace(line, std::regex("\\s+"), " "));
      start = eol == std::string::npos ? rest.size() : eol + 1;
    }
  }
  return r;
}

inline DigResult Dig(int port, const std::string& args) { return DigPlain(port, "+tries=1 +time=5 " + args); }

}  // namespace dns
