// A private D-Bus bus for a test: its own dbus-daemon listening in a fresh
// folder, with no service activation, so that only the services the test
// starts can answer, and a policy that lets every local account in (tests
// that check who sent a message connect as other users too).
#pragma once

#include <filesystem>
#include <string>

#include "utils/testbus/child.h"

namespace testbus {

class PrivateBus {
 public:
  enum class Kind { Session, System };

  PrivateBus() = default;
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // Stops the daemon and removes its folder.
  ~PrivateBus();

  // False when dbus-daemon cannot run here; the caller skips.
  bool Start(Kind kind);
  const std::string& Address() const { return address_; }
  // The bus's own folder, also a place for the test's files.
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string address_;
  Child daemon_;
};

}  // namespace testbus
