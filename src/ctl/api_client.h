// The client of the running client's local API: finds it through the API
// file (or a port given by hand) and calls DashboardService over gRPC-web on
// HTTP/1.1, with the run's key on every request, as the page does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "utils/errors/errors.h"

namespace ctl {

struct Endpoint {
  int port = 0;
  std::string key;
  int pid = 0;  // the client's process, when its API file names this port
};

// The payload of an error that means no client runs (no API file, nothing
// listening on its port): the commands' exit status 3.
struct NotRunning {};
bool IsNotRunning(const errors::Error& err);

// From the API file, or `port` when not 0 (with `key`, else the file's key).
errors::Result<Endpoint> Locate(int port, const std::string& key);

class ApiClient {
 public:
  // `idle`: the longest wait for the connection, for the answer's head and
  // between two pieces of its body.
  explicit ApiClient(Endpoint ep, std::chrono::milliseconds idle = std::chrono::seconds(15))
      : ep_(std::move(ep)), idle_(idle) {}

  const Endpoint& Where() const { return ep_; }

  // A unary call of DashboardService's `method` ("GetDeviceStatus"): `res`
  // is filled from the one answer.
  errors::Error Unary(std::string_view method, const google::protobuf::Message& req,
                      google::protobuf::Message& res) const;
  // A server-streaming call: `onMessage` gets each answer's bytes and
  // returns false to end the call (not an error).
  errors::Error Stream(std::string_view method, const google::protobuf::Message& req,
                       const std::function<bool(const std::string&)>& onMessage) const;
  // The diagnostics bundle; `onProgress(received, total)` after each piece
  // (total 0 when the size is not announced).
  errors::Result<std::string> Diagnostics(const std::function<void(uint64_t, uint64_t)>& onProgress) const;

 private:
  Endpoint ep_;
  std::chrono::milliseconds idle_;
};

}  // namespace ctl
