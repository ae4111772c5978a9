// State: the client's status and start-up settings, shared by the service
// core, the dashboard and the plugin host.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "utils/events/event_emitter.h"

namespace core {

struct StateSettings {
  std::string logDir;
  std::string cfgDir;
  std::string mode;  // "standalone" or "plugin"
  std::string controllerAddr;
  bool insecure = false;
  // Where controllerAddr came from: "command line", "managed" or "built-in";
  // empty when the starter did not say.
  std::string controllerSource;
};

// Readers and writers may be on different tasks: every accessor is safe to
// call concurrently. The start-up settings never change after construction.
class State {
 public:
  State() = default;
  explicit State(StateSettings settings);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  int GetStatus() const { return status_.load(); }
  int GetListenPort() const { return listenPort_.load(); }
  std::string GetMsg() const;
  // Why the client has its status, for the user: which port range,
  // controller or gateway and the cause, in the client's English. Beside
  // the status text, which stays as the host application knows it.
  std::string GetDetail() const;
  const std::string& GetLogDir() const { return settings_.logDir; }
  const std::string& GetCfgDir() const { return settings_.cfgDir; }
  const std::string& GetMode() const { return settings_.mode; }
  const std::string& GetControllerAddr() const { return settings_.controllerAddr; }
  bool GetInsecure() const { return settings_.insecure; }
  const std::string& GetControllerSource() const { return settings_.controllerSource; }

  // Each setter stores the value, then publishes the field's name
  // ("status", "listenPort", "msg" or "detail") on UpdatedEvent.
  void SetStatus(int status);
  void SetListenPort(int port);
  void SetMsg(std::string msg);
  void SetDetail(std::string detail);

  events::EventEmitter<std::string> UpdatedEvent;

 private:
  std::atomic<int> status_{0};
  std::atomic<int> listenPort_{0};
  mutable std::mutex msgMu_;
  std::string msg_;     // under msgMu_
  std::string detail_;  // under msgMu_
  StateSettings settings_;
};

}  // namespace core
